"""The presets scripts/test runs, read from CMakePresets.json, the one list of them: each visible
configure preset in the file's order, with what its `vendor` map adds (its title, the needs of
scripts/install-deps it brings, whether a whole run outside CI may skip it). Each must have a build
and a test preset of its name. Exits 1, naming the preset, when the file breaks one of these.

    /usr/bin/python3 -B scripts/presets.py [--json] [CMAKE_PRESETS_JSON]

prints one line a preset: NAME, "optional" or "required", its needs separated by spaces, and its
title, separated by the ASCII unit separator (0x1F: unlike a tab, the shell's `read` keeps an
empty field between two); with --json, a JSON list of the names, for a CI engine's matrix.
"""
import argparse
import json
import re
import sys
from pathlib import Path

VENDOR = "cunit-checks"  # the key of this project's entries in each preset's vendor map


class PresetError(Exception):
    pass


def presets_of(document):
    """The visible configure presets as (name, optional, needs, title), in the file's order."""
    build = {preset["name"] for preset in document.get("buildPresets", [])}
    test = {preset["name"] for preset in document.get("testPresets", [])}
    presets = []
    for preset in document.get("configurePresets", []):
        if preset.get("hidden"):
            continue
        name = preset["name"]
        ours = (preset.get("vendor") or {}).get(VENDOR)
        if not isinstance(ours, dict) or not isinstance(ours.get("title"), str):
            raise PresetError(f"preset {name}: its vendor map has no {VENDOR} title")
        needs = ours.get("needs", [])
        optional = ours.get("optional", False)
        if not (isinstance(needs, list) and isinstance(optional, bool) and
                all(isinstance(need, str) and re.fullmatch("[a-z0-9-]+", need) for need in needs)):
            raise PresetError(f"preset {name}: {VENDOR}'s needs must be a list of names and "
                              f"optional true or false")
        missing = [kind for kind, names in (("build", build), ("test", test)) if name not in names]
        if missing:
            raise PresetError(f"preset {name}: no {' or '.join(missing)} preset of that name")
        presets.append((name, optional, needs, ours["title"]))
    if not presets:
        raise PresetError("no visible configure preset")
    return presets


def main(arguments):
    parser = argparse.ArgumentParser(prog="presets.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", action="store_true", help="the names as a JSON list")
    parser.add_argument("file", nargs="?", type=Path,
                        default=Path(__file__).resolve().parent.parent / "CMakePresets.json")
    options = parser.parse_args(arguments)
    try:
        presets = presets_of(json.loads(options.file.read_text()))
    except (OSError, ValueError, KeyError, TypeError, PresetError) as error:
        print(f"presets: {options.file}: {error}", file=sys.stderr)
        return 1
    if options.json:
        print(json.dumps([name for name, *_ in presets]))
    for name, optional, needs, title in [] if options.json else presets:
        print("\x1f".join((name, "optional" if optional else "required", " ".join(needs), title)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
