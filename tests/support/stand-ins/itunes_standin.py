"""The iTunes that the osascript and cscript stand-ins drive: its state lives in the JSON file named by
BRELVOX_ITUNES_STATE, and every run is appended as one JSON line to the file named by BRELVOX_STANDIN_LOG.

State keys: "installed" (cscript: the automation object can be created), "tracks" (list of objects with
"artist", "name", "duration"), "current" (index into tracks, or null: no current track), "state"
("playing", "paused", "stopped" or "fast forwarding"), "position", "volume", "shuffle" and "repeat"
("off", "one" or "all")."""

import json
import os
import sys

DEFAULT_STATE = {
    "installed": True,
    "tracks": [{"artist": "Some Artist", "name": "Some Title", "duration": 245.6}],
    "current": 0,
    "state": "paused",
    "position": 12.9,
    "volume": 80,
    "shuffle": False,
    "repeat": "off",
}


def load():
    path = os.environ.get("BRELVOX_ITUNES_STATE")
    if not path or not os.path.exists(path):
        return dict(DEFAULT_STATE)
    with open(path, encoding="utf-8") as f:
        state = dict(DEFAULT_STATE)
        state.update(json.load(f))
        return state


def save(state):
    path = os.environ.get("BRELVOX_ITUNES_STATE")
    if path:
        with open(path + ".new", "w", encoding="utf-8") as f:
            json.dump(state, f)
        os.replace(path + ".new", path)


def log(entry):
    path = os.environ.get("BRELVOX_STANDIN_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def current_track(state):
    index = state.get("current")
    tracks = state.get("tracks") or []
    if index is None or not 0 <= index < len(tracks):
        return None
    return tracks[index]


def skip(state, step):
    tracks = state.get("tracks") or []
    if tracks and state.get("current") is not None:
        state["current"] = (state["current"] + step) % len(tracks)
        state["position"] = 0


def fail(message, code=1):
    sys.stderr.write(message + "\n")
    sys.exit(code)
