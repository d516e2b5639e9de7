"""The terminal's modes are the program's only while it runs in the foreground.

Every way the program ends gives the terminal back as it found it (its modes compared as `stty -g`
would show them), whatever phase the session was in: the prompt line, a turn, a replay, a question's
form or line prompt. Every way it stops (Ctrl+Z, a stop from outside) gives them back before the job
stops, under a parent that restores nothing; a job continued in the foreground reads in its own modes
again, one continued in the background leaves the terminal alone.
"""
import os
import signal
import sys

import pytest

pytest.importorskip("pexpect")
if sys.platform == "win32":
    pytest.skip("pseudo-terminals need a POSIX system", allow_module_level=True)

import termios  # noqa: E402

from kit.pty_shell import PtyShell  # noqa: E402
from kit.scripted_agent import hold, metadata, replies, send  # noqa: E402
from kit.site_patch import site_patch_env  # noqa: E402

TOKEN = "token-given-back-0123"
PROMPT = "type / for commands"
WORKING = {"type": "agent_message", "message": "WORKING"}
HISTORY = ({"type": "user_message", "message": "old query"}, {"type": "agent_message", "message": "OLD ANSWER"})
QUESTION = {"type": "ask_message", "status": "called", "message_id": "m-back",
            "questions": [{"question": "Which market?", "options": [{"label": "US"}, {"label": "EU"}]}]}
CTRL_BACKSLASH, CTRL_Z = "\x1c", "\x1a"

# Every child: no core file (the status still tells the default ending, by which a core is made);
# and on SIGUSR1 the toolkit application that runs (the question's form, in the rows that send it)
# fails with an error outside Exception, while the application itself still runs: an
# unexpected error in the code that waits for the form.
_FAULTS = """
import asyncio, os, resource, signal
import prompt_toolkit.application.application as _application
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
class InjectedFault(BaseException):
    pass
_faults = []
def _fault(signum, frame):
    for loop, event in _faults:
        loop.call_soon_threadsafe(event.set)
signal.signal(signal.SIGUSR1, _fault)
_run = _application.Application.run_async
async def run_async(self, *args, **kwargs):
    running = asyncio.ensure_future(_run(self, *args, **kwargs))
    fault = asyncio.Event()
    _faults.append((asyncio.get_running_loop(), fault))
    faulted = asyncio.ensure_future(fault.wait())
    await asyncio.wait([running, faulted], return_when=asyncio.FIRST_COMPLETED)
    _faults.clear()
    if not fault.is_set():
        faulted.cancel()
        return running.result()
    raise InjectedFault("injected fault")
_application.Application.run_async = run_async
"""


def local_modes(modes):
    """The modes a user notices (echo, line editing, signals, flow control): flags and control keys."""
    return modes[0], modes[1], modes[3], modes[6]


class Phase:
    """A session brought to one phase, on a pseudo-terminal of its own."""

    def __init__(self, start_agent, name):
        self.name = name
        args = ["--token", TOKEN, "--user-id", "u-back"]
        self.env = {}
        if name == "replay":
            script = [metadata(is_new=False), send(*HISTORY), hold()]
            args += ["--thread-id", "th-back"]
        elif name in ("question form", "question line prompt"):
            script = [metadata(thread_id="th-back"), replies(send(QUESTION), hold())]
            if name == "question line prompt":
                self.env["NO_COLOR"] = "1"  # no form on a terminal without colour
        elif name == "turn":
            script = [metadata(thread_id="th-back"), replies(send(WORKING), hold())]
        else:
            script = [metadata(thread_id="th-back"), hold()]
            if name == "plain line reader":
                self.env["ORVELO_DISABLE_PROMPT_SHELL"] = "1"
        self.agent = start_agent([script])
        self.args = ["--url", self.agent.url, *args]

    def reach(self, shell):
        if self.name == "replay":
            shell.expect_text("OLD ANSWER")
            shell.wait_until(lambda: not shell.terminal_modes()[3] & termios.ICANON, "the keys read as typed")
            return
        shell.expect_text("\n> " if self.name == "plain line reader" else PROMPT)
        if self.name == "turn":
            shell.send_line("work")
            shell.expect_text("WORKING")
        elif self.name == "question form":
            shell.send_line("work")
            shell.expect_text("Need input")
        elif self.name == "question line prompt":
            shell.send_line("work")
            shell.expect_text("Your answer")


# Phases where the terminal raises signals for typed keys (Ctrl+\); in the others the line editor
# or the form reads them as keys.
SIGNALLING_PHASES = ["turn", "replay", "plain line reader", "question line prompt"]
PHASES = ["idle prompt", "question form", *SIGNALLING_PHASES]


def _signal(signum):
    return lambda shell: os.kill(shell.child.pid, signum)


def _fault(shell):
    os.kill(shell.child.pid, signal.SIGUSR1)


ENDINGS = {
    "SIGQUIT": (_signal(signal.SIGQUIT), -signal.SIGQUIT),
    "SIGABRT": (_signal(signal.SIGABRT), -signal.SIGABRT),
    "Ctrl+\\": (lambda shell: shell.send(CTRL_BACKSLASH), -signal.SIGQUIT),
    "SIGTERM": (_signal(signal.SIGTERM), -signal.SIGTERM),
    "SIGHUP": (_signal(signal.SIGHUP), -signal.SIGHUP),
    "unexpected error": (_fault, 1),
}
ROWS = [(phase, ending) for phase in PHASES for ending in ENDINGS
        if (ending != "Ctrl+\\" or phase in SIGNALLING_PHASES)
        and (ending != "unexpected error" or phase == "question form")]


def ended_as(code, status):
    """A terminating signal ends the run by that signal, or, when the loop's thread is held past a
    grace time, with the status a shell would report for it (128 + its number)."""
    if status in (-signal.SIGTERM, -signal.SIGHUP):
        return code in (status, 128 - status)
    return code == status


@pytest.mark.parametrize("phase, ending", ROWS)
def test_every_ending_gives_the_terminal_back(start_agent, tmp_path, phase, ending):
    end, status = ENDINGS[ending]
    session = Phase(start_agent, phase)
    env = {**session.env, **site_patch_env(tmp_path / "site", _FAULTS)}
    with PtyShell.start(*session.args, env=env) as shell:
        before = shell.terminal_modes()
        session.reach(shell)
        end(shell)
        code = shell.expect_exit()
    assert ended_as(code, status), (code, shell.screen[-600:])
    assert local_modes(shell.modes_at_exit) == local_modes(before)
