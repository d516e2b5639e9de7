"""Driving the `orvelo` command through a pseudo-terminal, for interactive end-to-end tests.

    from kit.pty_shell import PtyShell, keys

    with PtyShell.start("--url", agent.url, "--token", "t", "--user-id", "u1") as shell:
        shell.expect_text("type / for commands")     # waits until the text has been shown
        shell.send("/he" + keys.TAB)                # raw keys, as a terminal would send them
        shell.send_line("hello")                    # text then Enter
        shell.expect_exit()                         # the exit status, once the program has ended

- The program runs in a real pty (kit.pty_process) of 40 rows by 160 columns with TERM=xterm-256color,
  so it sees an interactive terminal on both standard input and output. It inherits the test's
  environment (the isolated HOME and clean variables of tests/conftest.py), then `env` on top
  (None removes a variable). No user service is reachable: lookups fail at once on a closed port.
- Waits are generous (30 s by default): the tests run on small, busy machines, and a wait that is
  met returns at once.
- `expect_text` matches against everything shown so far with terminal escape sequences and
  carriage returns removed, so styled runs and redraws do not split the text; the search starts
  after the end of the previous match (`expect_text(..., since_start=True)` searches everything).
  On a time-out the test fails with the cleaned output.
- `screen` is the cleaned output so far; `raw` is everything written, escape sequences included.
- `wait_until(probe, what)` reads the output until `probe()` holds (say, a terminal mode).
- `terminal_modes()` is the pty's termios attributes (the program's terminal modes) as
  `termios.tcgetattr` gives them; `expect_exit` keeps the last ones, read once the program ended
  and before the pty is closed, in `modes_at_exit`.
- `unread_keys()` is how many bytes written to the terminal the program has not read yet (Linux);
  `type_and_wait_until_read(typed)` types keys and waits until the program has read them all.
- Cursor-position requests are answered as a terminal would (the cursor on the top row), so a
  program that asks for them (ORVELO_ENABLE_PROMPT_CPR=1) knows the room below its prompt and
  draws its bottom toolbar; `cursor_requests` counts them.
"""
from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Mapping, Optional

import pexpect
import pytest

from kit.fixtures_cli import orvelo_command
from kit.pty_process import PtyProcess

_ESCAPES = re.compile(
    r"\x1b\[[0-9;?<>=]*[ -/]*[@-~]"      # CSI (cursor moves, colours, modes)
    r"|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"  # OSC (titles)
    r"|\x1b[()*+][0-9A-Za-z]"             # character set selection
    r"|\x1b[@-Z\\-_=>78]"                 # other two-character forms
    r"|\r"
)


_CURSOR_REQUEST = "\x1b[6n"

WAIT = 30.0  # seconds; only ever the limit of a wait on output, never a pause
_TIOCGPTN = 0x80045430  # Linux: the number of a pty's far end, asked of its near end


class keys:  # noqa: N801 - a namespace of key codes
    UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
    TAB, SHIFT_TAB, ENTER, ESCAPE = "\t", "\x1b[Z", "\r", "\x1b"
    CTRL_C, CTRL_D, BACKSPACE = "\x03", "\x04", "\x7f"


def clean(raw: str) -> str:
    """Terminal output without escape sequences and carriage returns."""
    return _ESCAPES.sub("", raw)


class PtyShell:
    def __init__(self, child: PtyProcess, entry_dir: Optional[str] = None):
        self.child = child
        self._entry_dir = entry_dir  # the folder of the stand-in entry script, removed on close
        self._raw = ""
        self._mark = 0
        self.cursor_requests = 0  # cursor-position requests the program has sent
        self._requests_seen = 0  # where the search for the next request starts in the raw output
        self.modes_at_exit = None

    @classmethod
    def start(cls, *args: str, env: Optional[Mapping[str, Optional[str]]] = None,
              cwd: Optional[os.PathLike] = None) -> "PtyShell":
        child_env = dict(os.environ)
        child_env.update({"TERM": "xterm-256color", "ORVELO_OAUTH_BASE_URL": "http://127.0.0.1:9/"})
        for name, value in (env or {}).items():
            if value is None:
                child_env.pop(name, None)
            else:
                child_env[name] = value
        entry_dir = tempfile.mkdtemp(prefix="orvelo-pty-")
        command = orvelo_command(entry_dir)
        try:
            child = PtyProcess([*command, *args], env=child_env, cwd=cwd, dimensions=(40, 160))
        except BaseException:
            shutil.rmtree(entry_dir, ignore_errors=True)
            raise
        return cls(child, entry_dir)

    @property
    def screen(self) -> str:
        return clean(self._raw)

    @property
    def raw(self) -> str:
        return self._raw

    def _pump(self, timeout: float) -> bool:
        """Reads what the program has written; False once it has ended."""
        try:
            chunk = self.child.read_nonblocking(65536, timeout=timeout)
        except pexpect.TIMEOUT:
            return True
        except pexpect.EOF:
            return False
        self._raw += chunk
        # Like a terminal, answer cursor-position requests (the cursor reported on the top row).
        # They are searched for in the whole output, so one split across two reads is still seen.
        while (found := self._raw.find(_CURSOR_REQUEST, self._requests_seen)) >= 0:
            self._requests_seen = found + len(_CURSOR_REQUEST)
            self.cursor_requests += 1
            self.child.send("\x1b[1;1R")
        return True

    def expect_text(self, text: str, timeout: float = WAIT, since_start: bool = False) -> None:
        deadline = time.monotonic() + timeout
        start = 0 if since_start else self._mark
        running = True
        while True:
            found = self.screen.find(text, start)
            if found >= 0:
                self._mark = found + len(text)
                return
            if not running or time.monotonic() > deadline:
                state = f"within {timeout}s" if running else "before orvelo ended"
                pytest.fail(f"{text!r} was not shown {state}; screen:\n{self.screen}")
            running = self._pump(0.1)

    def wait_until(self, probe, what: str, timeout: float = WAIT) -> None:
        """Reads the program's output until `probe()` is true; fails after `timeout` naming `what`."""
        deadline = time.monotonic() + timeout
        while not probe():
            if time.monotonic() > deadline or not self._pump(0.05):
                pytest.fail(f"{what}: not within {timeout}s; screen:\n{self.screen}")

    def terminal_modes(self) -> list:
        import termios  # POSIX only, as the pty itself

        return termios.tcgetattr(self.child.child_fd)

    def unread_keys(self) -> int:
        """Bytes written to the terminal that the program has not read yet."""
        import array
        import fcntl
        import struct
        import termios  # POSIX only, as the pty itself

        number = struct.unpack("I", fcntl.ioctl(self.child.child_fd, _TIOCGPTN, b"\0" * 4))[0]
        # Opened only for the question: an open far end would keep the terminal from ending with the program.
        far = os.open(f"/dev/pts/{number}", os.O_RDWR | os.O_NOCTTY)
        try:
            count = array.array("i", [0])
            fcntl.ioctl(far, termios.FIONREAD, count, True)
            return count[0]
        finally:
            os.close(far)

    def type_and_wait_until_read(self, typed: str) -> None:
        """Types `typed` (a lone surrogate in it stands for a byte that is not UTF-8) and waits until
        the program has read it. The program is stopped while the terminal takes the keys in, so that
        they are all there, counted, before it reads them."""
        sent = typed.encode("utf-8", "surrogateescape")
        # A key that raises a signal (Ctrl+C, Ctrl+Z, Ctrl+\) is not kept, nor what came before it.
        kept = re.split(b"[\x03\x1a\x1c]", sent)[-1]
        os.kill(self.child.pid, signal.SIGSTOP)
        try:
            os.write(self.child.child_fd, sent)
            self.wait_until(lambda: self.unread_keys() == len(kept), "the keys in the terminal")
        finally:
            os.kill(self.child.pid, signal.SIGCONT)
        self.wait_until(lambda: self.unread_keys() == 0, "the keys read")

    def send(self, data: str) -> None:
        self.child.send(data)

    def send_line(self, text: str) -> None:
        self.child.send(text + keys.ENTER)

    def expect_exit(self, timeout: float = WAIT) -> int:
        deadline = time.monotonic() + timeout
        while self._pump(0.1):
            if time.monotonic() > deadline:
                pytest.fail(f"orvelo did not end within {timeout}s; screen:\n{self.screen}")
        self.modes_at_exit = self.terminal_modes()
        try:  # the terminal is closed on its side: the program is ending, if not already ended
            status = self.child.wait(max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            pytest.fail(f"orvelo closed its terminal but did not end within {timeout}s; screen:\n{self.screen}")
        self.child.close()
        return status

    def close(self) -> None:
        self.child.close()
        if self._entry_dir:
            shutil.rmtree(self._entry_dir, ignore_errors=True)
            self._entry_dir = None

    def __enter__(self) -> "PtyShell":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
