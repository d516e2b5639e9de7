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

A row that needs a user service and a file service of its own takes a World:

    with Worlds(tmp_path) as worlds:
        def play(name, row):
            world = worlds.new(name)             # its own HOME, user service and file service
            result = world.orvelo("--url", agent.url, "--query", "q")
            ...
        side_by_side(play, rows)

`world.orvelo(*args, stdin=None, timeout=60, env=None)` runs the program as the `orvelo` fixture does,
with the world's HOME and its user service's OAuth settings (`env` on top); `world.command` and
`world.env` start it by hand.
"""

from __future__ import annotations

import contextlib
import dataclasses
import pathlib
import tempfile
import threading
from typing import Any, Callable, Mapping

from kit.fixtures_cli import orvelo_command, run_orvelo
from kit.file_service import FileService
from kit.user_service import UserService


def own_home(folder) -> dict:
    """The variables of a fresh HOME (a new folder inside `folder`), to lay over a row's environment."""
    home = tempfile.mkdtemp(prefix="home-", dir=folder)
    return {"HOME": home, "USERPROFILE": home}


@dataclasses.dataclass
class World:
    home: pathlib.Path
    users: UserService
    files: FileService

    @property
    def env(self) -> dict:
        return {"HOME": str(self.home), "USERPROFILE": str(self.home), **self.users.env()}

    @property
    def command(self) -> list:
        return orvelo_command(self.home)

    def orvelo(self, *args: str, stdin: str | None = None, timeout: float = 60, env: dict | None = None):
        return run_orvelo(self.command, *args, env={**self.env, **(env or {})}, stdin=stdin, timeout=timeout)


class Worlds:
    """Makes a World per row under `root`; stops every service it started on leaving."""

    def __init__(self, root: pathlib.Path) -> None:
        self._root = pathlib.Path(root)
        self._stack = contextlib.ExitStack()
        self._lock = threading.Lock()

    def __enter__(self) -> "Worlds":
        return self

    def __exit__(self, *exc: Any) -> None:
        self._stack.close()

    def new(self, name: str) -> World:
        home = self._root / name
        home.mkdir(parents=True)
        users, files = UserService().start(), FileService().start()
        with self._lock:
            self._stack.callback(users.stop)
            self._stack.callback(files.stop)
        return World(home, users, files)


def side_by_side(play: Callable[[str, Any], None], rows: Mapping[str, Any], timeout: float = 150) -> None:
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
