"""A mount namespace of a check's own, where what it mounts stays its own (which needs root)."""
import subprocess

import pytest


def namespace_command(probe_dir):
    """unshare's words for a mount namespace whose mounts are its own: its default (every mount
    made private), or, where that fails (in a chroot), the propagation unchanged, which the
    script then checks."""
    tries = []
    for words in (["unshare", "--mount"], ["unshare", "--mount", "--propagation", "unchanged"]):
        probe = subprocess.run([*words, "true"], capture_output=True, text=True, cwd=probe_dir,
                               check=False)
        if probe.returncode == 0:
            return words
        tries.append(f"{' '.join(words)}: {probe.stderr.strip()}")
    pytest.skip("no mount namespace of the test's own here (it needs root): " + "; ".join(tries))
