"""A command on a pseudo-terminal of its own, started without forking the test process.

    with PtyProcess([*command, "--query", "hi"], env=env, dimensions=(40, 160)) as child:
        child.expect("> ")       # pexpect's expect, send, sendline, read_nonblocking and `before`
        child.sendline("hello")
        child.expect(pexpect.EOF)
        status = child.wait()    # the exit status, or minus the number of the signal that ended it

The tests run their local servers on threads, and a child forked from a multi-threaded process
(pty.fork, which pexpect.spawn uses) may deadlock on a lock another thread held at the fork; Python
3.12 and later warn about it. Here subprocess starts the child, which runs no Python code of the test
process between its fork and its exec, in a session of its own with the pty's far end as its standard
streams; the child first runs a short trampoline that makes that pty its controlling terminal, as a
login does (so Ctrl+C, job control and /dev/tty work as on a real terminal), then becomes the command
itself (exec: `pid` is the command's).

- `child_fd` is the pty's near end: termios.tcgetattr(child.child_fd) gives the program's modes.
- The window is `dimensions` (rows, columns), set before the command starts.
- `hang_up()` closes the near end, as a terminal window that goes away.
- Leaving the block (or close()) hangs up and kills a command still running, and reaps it.
"""
from __future__ import annotations

import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios
from typing import Mapping, Optional

from pexpect.fdpexpect import fdspawn

# Run with -I -S: nothing from the environment or site-packages runs before the command does.
_TRAMPOLINE = ("import fcntl, os, sys, termios\n"
               "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
               "os.execvp(sys.argv[1], sys.argv[1:])\n")


class PtyProcess(fdspawn):
    def __init__(self, command: list, env: Optional[Mapping[str, str]] = None, cwd: Optional[os.PathLike] = None,
                 dimensions: tuple = (24, 80), timeout: float = 30):
        near, far = pty.openpty()
        try:
            rows, columns = dimensions
            fcntl.ioctl(far, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
            self.proc = subprocess.Popen([sys.executable, "-I", "-S", "-c", _TRAMPOLINE, *map(str, command)],
                                         stdin=far, stdout=far, stderr=far, env=env, cwd=cwd,
                                         start_new_session=True)
        except BaseException:
            os.close(near)
            raise
        finally:
            os.close(far)  # the child's copies alone keep it open: its end is the pty's end of output
        super().__init__(near, timeout=timeout, encoding="utf-8", codec_errors="replace", use_poll=True)

    @property
    def pid(self) -> int:
        return self.proc.pid

    def wait(self, timeout: Optional[float] = None) -> int:
        return self.proc.wait(timeout)

    def hang_up(self) -> None:
        super().close()

    def close(self) -> None:
        self.hang_up()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def __enter__(self) -> "PtyProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
