"""A child process for the length of a `with` block, for end-to-end tests that act on it while it runs.

    with running([*orvelo.command, "--query", "hi"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                 text=True) as proc:
        output = ProcessOutput(proc)
        proc.send_signal(signal.SIGINT)
        code, out, err = output.finish()

`running` takes subprocess.Popen's arguments. However the block ends (a failed assertion, a time-out),
a child still running then is killed and reaped: no test leaves a process behind. Its standard input,
when a pipe, is closed then too: a line written to a child that had already ended stays in the file
object's buffer (its flush failed with BrokenPipeError), and the garbage collector would otherwise
flush it again later and report that failure in whichever test runs then.
"""
from __future__ import annotations

import contextlib
import subprocess
from typing import Iterator


@contextlib.contextmanager
def running(command: list, **popen_kwargs) -> Iterator[subprocess.Popen]:
    proc = subprocess.Popen(command, **popen_kwargs)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if proc.stdin:
            with contextlib.suppress(BrokenPipeError):  # what is left for the ended child goes nowhere
                proc.stdin.close()
