"""The store's own sessions file, ~/.orvelo/sessions.json under the test's HOME (the autouse
`isolated_home` fixture makes it a temp folder). Hand-made entries there are sessions, whatever
members they have, and a run records into the file beside them; a file at a path a setting names is
listed alike but written only when each record has a text "thread_id" and "updated_at", so fixtures
with other hand-made entries that a run records into belong here.

    shelf = OrveloThreadShelf(str(own_sessions_file([{"thread_id": "t1", "updated_at": "..."}])))

`listed_sessions(agent, "t-new", "t-old")` writes one session of `agent`'s endpoint and user "u1" per
thread id, the first the latest, and returns the file's path for ORVELO_THREAD_SHELF.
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


def listed_sessions(agent, *thread_ids, year=2026) -> str:
    """Writes a session per thread id (branch "b-<id>"), each updated a minute before the one ahead of it."""
    entries = [{"thread_id": thread_id, "endpoint": agent.url, "user_id": "u1", "branch": f"b-{thread_id}",
                "updated_at": f"{year}-12-01T10:0{9 - n}:00+00:00", "created_at": "2026-11-01T10:00:00+00:00"}
               for n, thread_id in enumerate(thread_ids)]
    return str(own_sessions_file(entries))
