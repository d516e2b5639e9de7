"""Rows of an end-to-end table run side by side, each in a thread against services of its own, so a
table whose rows wait on the program's back-off timers takes about as long as its slowest row.

    with Worlds(tmp_path) as worlds:
        def play(name, row):
            world = worlds.new(name)             # its own HOME, user service and file service
            agent = start_agent(row.script)      # the fixture's agents are stopped after the test
            result = world.orvelo("--url", agent.url, "--query", "q")
            assert ...
        run_side_by_side(rows, play)             # rows: {name: row}; fails naming every failed row

`world.orvelo(*args, stdin=None, timeout=60, env=None)` runs the program as the `orvelo` fixture does,
with the world's HOME and its user service's OAuth settings (`env` on top); `world.command` and
`world.env` start it by hand.
"""
from __future__ import annotations

import contextlib
import dataclasses
import pathlib
import threading
from typing import Any, Callable

from kit.fixtures_cli import orvelo_command, run_orvelo
from kit.file_service import FileService
from kit.user_service import UserService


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


def run_side_by_side(rows: dict, play: Callable[[str, Any], None], timeout: float = 150) -> None:
    """Plays each row in a thread of its own; fails with every row that failed, by name."""
    failures = {}

    def one(name, row):
        try:
            play(name, row)
        except BaseException as exc:  # noqa: BLE001 - reported per row below
            failures[name] = exc

    workers = [threading.Thread(target=one, args=item) for item in rows.items()]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout)
    assert not [w for w in workers if w.is_alive()], "a row did not end"
    assert not failures, f"rows that failed: {sorted(failures)}\n\n" + "\n\n".join(
        f"{name}: {exc}" for name, exc in sorted(failures.items()))
