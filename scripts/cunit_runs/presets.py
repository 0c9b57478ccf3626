"""The presets scripts/test runs, read from CMakePresets.json, the one list of them: each visible
configure preset in the file's order, with what its `vendor` map adds (its title, the needs of
scripts/install-deps it brings, whether a whole run outside CI may skip it). Each must have a
build, a test and a workflow preset of its name; a PresetError names the preset that has not."""
import json
import re
from dataclasses import dataclass
from pathlib import Path

VENDOR = "cunit-checks"  # the key of this project's entries in each preset's vendor map
PRESETS_FILE = Path(__file__).resolve().parents[2] / "CMakePresets.json"


class PresetError(Exception):
    pass


@dataclass(frozen=True)
class Preset:
    name: str
    title: str
    needs: tuple
    optional: bool


def presets_of(document):
    """The visible configure presets, in the file's order."""
    others = {kind: {preset.get("name") for preset in document.get(f"{kind}Presets", [])}
              for kind in ("build", "test", "workflow")}
    presets = []
    for configure in document.get("configurePresets", []):
        if not configure.get("hidden"):
            presets.append(preset_of(configure, others))
    if not presets:
        raise PresetError("no visible configure preset")
    return presets


def preset_of(configure, others):
    name = configure["name"]
    ours = (configure.get("vendor") or {}).get(VENDOR)
    if not isinstance(ours, dict) or not isinstance(ours.get("title"), str):
        raise PresetError(f"preset {name}: its vendor map has no {VENDOR} title")
    needs, optional = ours.get("needs", []), ours.get("optional", False)
    if not (isinstance(needs, list) and isinstance(optional, bool) and
            all(isinstance(need, str) and re.fullmatch("[a-z0-9-]+", need) for need in needs)):
        raise PresetError(f"preset {name}: {VENDOR}'s needs must be a list of names and "
                          "optional true or false")
    missing = [kind for kind, names in others.items() if name not in names]
    if missing:
        raise PresetError(f"preset {name}: no {' or '.join(missing)} preset of that name")
    return Preset(name, ours["title"], tuple(needs), optional)


def read_presets(path=PRESETS_FILE):
    """The presets of the file; a PresetError says why it cannot be read, naming it."""
    try:
        return presets_of(json.loads(Path(path).read_text()))
    except (OSError, ValueError, KeyError, TypeError, AttributeError, PresetError) as error:
        raise PresetError(f"{path}: {error}") from error
