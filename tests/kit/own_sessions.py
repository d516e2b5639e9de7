"""The store's own sessions file, ~/.orvelo/sessions.json under the test's HOME (the autouse
`isolated_home` fixture makes it a temp folder). Hand-made entries there are sessions, whatever
members they have; a file at a path a setting names is the store's only when its records have the
shape the store writes, so fixtures with hand-made entries belong here.

    shelf = OrveloThreadShelf(str(own_sessions_file([{"thread_id": "t1", "updated_at": "..."}])))
"""
from __future__ import annotations

import json
import os
import pathlib


def own_sessions_file(entries) -> pathlib.Path:
    """Writes `entries` (a JSON value) as the store's own file and returns its path."""
    path = pathlib.Path(os.environ["HOME"]) / ".orvelo" / "sessions.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(entries), encoding="utf-8")
    return path
