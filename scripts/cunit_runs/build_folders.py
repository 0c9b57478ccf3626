"""What the commands ask of a preset's build folder before configuring it."""
from pathlib import Path


def configured_elsewhere(build_dir):
    """Whether BUILD_DIR's cache was written for another folder (a copied checkout): CMake
    refuses to reuse such a cache, so the folder must be configured afresh (--fresh)."""
    cache = Path(build_dir) / "CMakeCache.txt"
    return cache.is_file() and f"CMAKE_CACHEFILE_DIR:INTERNAL={build_dir}" not in \
        cache.read_text(errors="replace").splitlines()
