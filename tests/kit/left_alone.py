"""Runs `orvelo` with nothing typed and its input left open, until it ends by itself.

For sessions that only the program's own rules may end (a reconnect budget used up): a piped run
whose standard input stays open, or a prompt shell on a pseudo-terminal. A run still going after
`timeout` seconds fails the test with what it wrote.
"""
from __future__ import annotations

import os
import subprocess
from typing import Mapping, Optional

import pytest

from kit.child_process import running
from kit.fixtures_cli import child_environment
from kit.process_output import ProcessOutput
from kit.pty_shell import PtyShell

MODES = ("piped, nothing typed", "prompt shell")
# The modes this system runs (the prompt shell needs a pseudo-terminal), for tables that run their
# rows side by side (kit.side_by_side), where a row cannot skip.
MODES_HERE = MODES if os.name != "nt" else MODES[:1]


def run_left_alone(orvelo, args, mode: str, last_words: str, timeout: float = 60,
                   env: Optional[Mapping[str, Optional[str]]] = None) -> tuple:
    """(status, output, standard error) of `orvelo args`, with `env` laid over the environment; in the
    prompt shell the run must show `last_words` before it ends (its standard error is the screen's, so
    it is returned empty)."""
    if mode == "prompt shell":
        if os.name == "nt":
            pytest.skip("pseudo-terminal")
        with PtyShell.start(*args, env=env) as shell:
            shell.expect_text(last_words, timeout=timeout)
            code = shell.expect_exit()
        return code, shell.screen, ""
    command = [*orvelo.command, *args]
    with running(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                 env=child_environment(env)) as proc:
        return ProcessOutput(proc).finish(timeout=timeout)
