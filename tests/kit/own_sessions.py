"""The store's own sessions file, ~/.orvelo/sessions.json under the test's HOME (the autouse
`isolated_home` fixture makes it a temp folder). Hand-made entries there are sessions, whatever
members they have, and a run records into the file beside them; a file at a path a setting names is
listed alike but written only when each record has a text "thread_id" and "updated_at", so fixtures
with other hand-made entries that a run records into belong here.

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
