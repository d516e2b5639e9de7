"""Watching a running child's standard output, for end-to-end tests that act while it runs.

    with running([...], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        output = ProcessOutput(proc)
        output.wait_for("> ")              # blocks until the text has been written (or fails)
        proc.send_signal(signal.SIGINT)
        code, out, err = output.finish()   # exit status, all of stdout, all of stderr

(`running` is kit.child_process's: however the block ends, no child is left behind.)

Waiting for what the program shows, instead of sleeping for a guessed time, keeps such tests
right on a slow or busy machine.
"""
from __future__ import annotations

import subprocess
import threading

import pytest


def _written_so_far(stream, wait: float = 2) -> str:
    """What a pipe holds, without waiting on a writer that may still hold it open (a grandchild)."""
    import os
    import select

    if stream is None:
        return ""
    chunks = []
    while select.select([stream], [], [], wait)[0]:
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode("utf-8", "replace")


class ProcessOutput:
    def __init__(self, proc: subprocess.Popen):
        self.proc, self.text, self._seen = proc, "", threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for chunk in iter(lambda: self.proc.stdout.read(1), ""):
            with self._seen:
                self.text += chunk
                self._seen.notify_all()

    def wait_for(self, text: str, timeout: float = 30) -> None:
        with self._seen:
            assert self._seen.wait_for(lambda: text in self.text, timeout), f"{text!r} not shown:\n{self.text}"

    def finish(self, timeout: float = 30) -> tuple:
        """The exit status, all of standard output and all of standard error, once the program ended.
        A program still running after `timeout` seconds is killed, and the test fails with what it
        wrote until then."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            code = None
        if code is None:
            self.proc.kill()
            self.proc.wait()
            self._reader.join(5)
            err = _written_so_far(self.proc.stderr)
            pytest.fail(f"the program did not end within {timeout}s\n"
                        f"--- stdout ---\n{self.text}--- stderr ---\n{err}", pytrace=False)
        self._reader.join(timeout)
        return code, self.text, self.proc.stderr.read()
