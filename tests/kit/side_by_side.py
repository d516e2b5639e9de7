"""The rows of a table run side by side, for end-to-end tables whose rows wait on the program's own
timers (back-offs, quiet times, bounded waits): such a table takes about as long as its slowest row.

    def play(name, row):                  # runs one row and asserts on it, as a test would
        env = own_home(tmp_path)          # a HOME of its own: rows run at the same time
        agent = start_agent(row.script)   # and servers of its own
        ...
    side_by_side(play, {"row name": row, ...})

Each row runs on a thread of its own; the test fails once every row has ended, naming each row that
failed with its failure (a row still running after `timeout` seconds fails the test too). A row must
share nothing it changes with the others: its own agent and files, and `orvelo` started with
`own_home`'s variables laid over the environment (the fixtures' servers are thread-safe).
"""
from __future__ import annotations

import tempfile
import threading
from typing import Any, Callable, Mapping


def own_home(folder) -> dict:
    """The variables of a fresh HOME (a new folder inside `folder`), to lay over a row's environment."""
    home = tempfile.mkdtemp(prefix="home-", dir=folder)
    return {"HOME": home, "USERPROFILE": home}


def side_by_side(play: Callable[[str, Any], None], rows: Mapping[str, Any], timeout: float = 100) -> None:
    failures = {}

    def run(name, row):
        try:
            play(name, row)
        except BaseException as exc:  # noqa: BLE001 - reported per row below
            failures[name] = exc

    workers = [threading.Thread(target=run, args=item) for item in rows.items()]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout)
    assert not [w for w in workers if w.is_alive()], "a row did not end"
    assert not failures, f"rows that failed: {sorted(failures)}\n\n" + "\n\n".join(
        f"{name}: {exc}" for name, exc in sorted(failures.items()))
