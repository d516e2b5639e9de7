"""A child process run to its end with its peak resident memory and its wall time measured.

    run = measured_run([*orvelo.command, "--query", "hi"], timeout=60)
    assert run.returncode == 0 and run.peak_mib < 150, run

The peak is the kernel's own count for that process (its high-water mark of resident memory,
VmHWM, as the reaping wait reports it), so nothing has to be read before the child ends. Output goes
to files, not pipes: a child that prints megabytes never waits on a reader. A child still running at
`timeout` is killed; the run then reports `timed_out`.
"""
from __future__ import annotations

import dataclasses
import os
import subprocess
import tempfile
import threading
import time


@dataclasses.dataclass
class MeasuredRun:
    returncode: int
    stdout: str
    stderr: str
    peak_mib: float
    seconds: float
    timed_out: bool

    @property
    def lines(self) -> list:
        return self.stdout.splitlines()

    def __repr__(self) -> str:  # shown by pytest when an assertion on the run fails (output shortened)
        return (f"[exit {self.returncode}, {self.peak_mib:.0f} MiB, {self.seconds:.1f} s"
                f"{', timed out' if self.timed_out else ''}]\n--- stdout ---\n{self.stdout[-3000:]}"
                f"--- stderr ---\n{self.stderr[-3000:]}")


def measured_run(command: list, timeout: float = 60, env: dict | None = None) -> MeasuredRun:
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        killer = threading.Timer(timeout, proc.kill)
        killer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            killer.cancel()
        seconds = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status)  # reaped here: Popen must not wait again
        out.seek(0)
        err.seek(0)
        return MeasuredRun(proc.returncode, out.read().decode("utf-8", "replace"),
                           err.read().decode("utf-8", "replace"), usage.ru_maxrss / 1024, seconds,
                           seconds >= timeout)
