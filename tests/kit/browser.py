"""Browser stand-in: the program `BROWSER` points at during tests.

Run as `browser.py <url>` (tests/kit/fixtures_user_service.py writes a small executable wrapper and
sets `BROWSER` to it, so the host's webbrowser module starts it like any browser). It:

- appends the URL, one per line, to the file named by ORVELO_KIT_BROWSER_LOG (when set);
- when ORVELO_KIT_BROWSER_VISIT is "1", fetches the URL, following redirects, as a user's browser
  would: against the kit's user service this opens the login page, which approves the login (so a
  polling browser login finishes) and redirects to the callback address;
- exits with the status in ORVELO_KIT_BROWSER_EXIT (default 0).

As a library, `Browser` (made by the `browser` fixture) reads what the stand-in recorded.
"""
from __future__ import annotations

import os
import pathlib
import stat
import sys
import urllib.request

LOG_VAR = "ORVELO_KIT_BROWSER_LOG"
VISIT_VAR = "ORVELO_KIT_BROWSER_VISIT"
EXIT_VAR = "ORVELO_KIT_BROWSER_EXIT"


class Browser:
    """What the stand-in was asked to open, and the environment that installs it.

    `env()` gives the variables for a subprocess (BROWSER, the log file, the visit switch);
    `urls` lists the URLs opened so far, oldest first.
    """

    def __init__(self, folder: pathlib.Path, visit: bool = False) -> None:
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.log = self.folder / "opened.txt"
        self.visit = visit
        self.command = self.folder / "browser"
        self.command.write_text(
            f"#!/bin/sh\nexec '{sys.executable}' '{pathlib.Path(__file__).resolve()}' \"$@\"\n")
        self.command.chmod(self.command.stat().st_mode | stat.S_IXUSR)

    def env(self) -> dict:
        return {"BROWSER": str(self.command), LOG_VAR: str(self.log), VISIT_VAR: "1" if self.visit else "0"}

    @property
    def urls(self) -> list:
        if not self.log.exists():
            return []
        return [line for line in self.log.read_text(encoding="utf-8").splitlines() if line]


def main(argv: list) -> int:
    url = argv[1] if len(argv) > 1 else ""
    log = os.environ.get(LOG_VAR)
    if log:
        with open(log, "a", encoding="utf-8") as handle:
            handle.write(url + "\n")
    if os.environ.get(VISIT_VAR) == "1" and url:
        try:
            with urllib.request.urlopen(url, timeout=10) as reply:
                reply.read()
        except OSError as exc:
            print(f"browser stand-in: {exc}", file=sys.stderr)
    return int(os.environ.get(EXIT_VAR, "0") or 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
