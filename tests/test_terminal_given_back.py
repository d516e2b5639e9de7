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
from kit.side_by_side import own_home, side_by_side  # noqa: E402
from kit.site_patch import site_patch_env  # noqa: E402

TOKEN = "token-given-back-0123"
PROMPT = "type / for commands"
WORKING = {"type": "agent_message", "message": "WORKING"}
HISTORY = ({"type": "user_message", "message": "old query"}, {"type": "agent_message", "message": "OLD ANSWER"})
QUESTION = {"type": "ask_message", "status": "called", "message_id": "m-back",
            "questions": [{"question": "Which market?", "options": [{"label": "US"}, {"label": "EU"}]}]}
CTRL_BACKSLASH, CTRL_Z = "\x1c", "\x1a"

# Every child: no core file (the status still tells the default ending, by which a core is made);
# on SIGUSR2 it aborts from within (abort(), as failed checks in C code do); and on SIGUSR1 the
# toolkit application that runs (the question's form, in the rows that send it) fails with an error
# outside Exception, while the application itself still runs: an unexpected error in the code that
# waits for the form.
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
signal.signal(signal.SIGUSR2, lambda signum, frame: os.abort())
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
        elif name in ("turn", "one-shot turn"):
            script = [metadata(thread_id="th-back"), replies(send(WORKING), hold())]
            if name == "one-shot turn":
                args += ["--query", "work"]
        else:
            script = [metadata(thread_id="th-back"), hold()]
            if name == "plain line reader":
                self.env["ORVELO_DISABLE_PROMPT_SHELL"] = "1"
        self.agent = start_agent([script])
        self.args = ["--url", self.agent.url, *args]

    def reach(self, shell):
        if self.name == "one-shot turn":
            shell.expect_text("WORKING")
            return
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
SIGNALLING_PHASES = ["turn", "replay", "plain line reader", "question line prompt", "one-shot turn"]
PHASES = ["idle prompt", "question form", *SIGNALLING_PHASES]


def _signal(signum):
    return lambda shell: os.kill(shell.child.pid, signum)


def _fault(shell):
    os.kill(shell.child.pid, signal.SIGUSR1)


ENDINGS = {
    "SIGQUIT": (_signal(signal.SIGQUIT), -signal.SIGQUIT),
    "SIGABRT": (_signal(signal.SIGABRT), -signal.SIGABRT),
    "abort()": (_signal(signal.SIGUSR2), -signal.SIGABRT),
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


# A job-control shell that restores nothing (as dash's): it runs the command as the terminal's
# foreground job, or in the background when its first word is "&"; when the job stops it takes the
# terminal back as the job left it and reads its next command there: "fg" continues the job in the
# foreground, "bg" in the background, "wait" waits for it again without continuing it.
_BARE_SHELL = """
import os, signal, subprocess, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
in_background = sys.argv[1] == "&"
def as_a_job():
    if not in_background:
        os.tcsetpgrp(0, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)  # a job's own, as a shell starts it
job = subprocess.Popen(sys.argv[1 + in_background:], process_group=0, preexec_fn=as_a_job)
print("job", job.pid, flush=True)
while True:
    _, status = os.waitpid(job.pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        print("ended", os.waitstatus_to_exitcode(status), flush=True)
        break
    os.tcsetpgrp(0, os.getpgrp())
    print("stopped", flush=True)
    command = sys.stdin.readline().strip()
    if command == "wait":
        continue
    if command == "fg":
        os.tcsetpgrp(0, job.pid)
    print("continued", command, flush=True)
    os.kill(job.pid, signal.SIGCONT)
"""


def bare_shell(tmp_path, session, in_background=False):
    from kit.fixtures_cli import orvelo_command
    from kit.pty_process import PtyProcess

    env = {**os.environ, "TERM": "xterm-256color", "ORVELO_OAUTH_BASE_URL": "http://127.0.0.1:9/", **session.env}
    start = ["&"] if in_background else []
    child = PtyProcess([sys.executable, "-c", _BARE_SHELL, *start, *orvelo_command(tmp_path), *session.args],
                       env=env, dimensions=(40, 160))
    return PtyShell(child)


def reads_keys_as_typed(shell):
    return not shell.terminal_modes()[3] & (termios.ICANON | termios.ECHO)


def job_of(shell):
    import re

    shell.wait_until(lambda: re.search(r"job \d+\n", shell.screen), "the job's number")
    return int(re.search(r"job (\d+)\n", shell.screen).group(1))


def end_job(shell, job, before):
    os.kill(job, signal.SIGTERM)
    shell.expect_text(f"ended {-signal.SIGTERM}")
    assert local_modes(shell.terminal_modes()) == local_modes(before)


def stopped_as_found(shell, before):
    shell.expect_text("stopped")
    # The shell reads its next command in the modes the job left.
    assert local_modes(shell.terminal_modes()) == local_modes(before)


STOPS = {"Ctrl+Z": lambda shell, job: shell.send(CTRL_Z), "SIGTSTP": lambda shell, job: os.kill(job, signal.SIGTSTP),
         "SIGSTOP": lambda shell, job: os.kill(job, signal.SIGSTOP)}


@pytest.mark.parametrize("phase, stop", [
    ("turn", "Ctrl+Z"), ("replay", "Ctrl+Z"), ("turn", "SIGTSTP"),
    ("idle prompt", "Ctrl+Z"),  # the line editor's own suspend
    ("idle prompt", "SIGTSTP"), ("question form", "SIGTSTP"),
    # Nothing of the program sees SIGSTOP: the shell's command is typed in the job's modes (no
    # check here); continued in the foreground, the job reads in its own modes all the same.
    ("idle prompt", "SIGSTOP"), ("question form", "SIGSTOP"), ("turn", "SIGSTOP"),
])
def test_a_job_stopped_and_continued_in_the_foreground_reads_in_its_own_modes(start_agent, tmp_path, phase, stop):
    session = Phase(start_agent, phase)
    with bare_shell(tmp_path, session) as shell:
        before = shell.terminal_modes()
        job = job_of(shell)
        session.reach(shell)
        STOPS[stop](shell, job)
        if stop == "SIGSTOP":
            shell.expect_text("stopped")
            termios.tcsetattr(shell.child.child_fd, termios.TCSANOW, before)  # what bash does meanwhile
        else:
            stopped_as_found(shell, before)
        shell.send_line("fg")
        shell.expect_text("continued fg")
        shell.wait_until(lambda: reads_keys_as_typed(shell), "the job's own modes again")
        end_job(shell, job, before)


def test_a_job_continued_in_the_background_leaves_the_terminal_alone(start_agent, tmp_path):
    # Stopped during a turn and continued with "bg": the turn's end brings the prompt line, whose
    # terminal is the shell's now: the job is stopped again before it changes anything there, and
    # reads in its own modes once brought to the foreground.
    session = Phase(start_agent, "turn")
    with bare_shell(tmp_path, session) as shell:
        before = shell.terminal_modes()
        job = job_of(shell)
        session.reach(shell)
        shell.send(CTRL_Z)
        stopped_as_found(shell, before)
        shell.send_line("bg")
        shell.expect_text("continued bg")
        session.agent.send_now({"type": "agent_message", "message": "DONE"}, {"type": "complete"})
        stopped_as_found(shell, before)
        shell.send_line("fg")
        shell.expect_text("continued fg")
        shell.wait_until(lambda: reads_keys_as_typed(shell), "the prompt line's own modes")
        shell.send_line("next")
        session.agent.wait_frames(2, type="query")
        end_job(shell, job, before)



def the_shells_own_modes(before):
    """Modes a foreground job sets while ours runs in the background (a shell's line editor reads
    keys as typed), unlike any the job found or sets itself."""
    modes = [list(part) if isinstance(part, list) else part for part in before]
    modes[3] &= ~(termios.ICANON | termios.ECHO)
    modes[6][termios.VMIN], modes[6][termios.VTIME] = 1, 0
    return modes


def _continued_then(signum):
    def end(shell, job):
        shell.send_line("bg")
        shell.expect_text("continued bg")
        os.kill(job, signum)
        shell.expect_text(f"ended {-signum}")
    return end


def _ended_while_stopped(shell, job):
    # What a shell's `kill %1` does for a stopped job: the signal, then a continue.
    os.kill(job, signal.SIGTERM)
    os.kill(job, signal.SIGCONT)
    shell.send_line("bg")  # the stand-in shell waits for its job again
    shell.expect_text(f"ended {-signal.SIGTERM}")


def _turn_ends_in_the_background(shell, job, agent):
    shell.send_line("bg")
    shell.expect_text("continued bg")
    agent.send_now({"type": "agent_message", "message": "DONE"}, {"type": "complete"})
    shell.expect_text("stopped")  # by the prompt line's first change of the terminal


BACKGROUND_ENDINGS = {
    "continued with bg, SIGTERM": _continued_then(signal.SIGTERM),
    "continued with bg, SIGHUP": _continued_then(signal.SIGHUP),
    "SIGTERM while stopped": _ended_while_stopped,
    "the turn ends in the background": None,
}


@pytest.mark.parametrize("phase, ending", [
    *(("turn", ending) for ending in BACKGROUND_ENDINGS),
    ("idle prompt", "SIGTERM while stopped"), ("question form", "SIGTERM while stopped"),
    ("idle prompt", "continued with bg, SIGHUP"),
])
def test_a_job_in_the_background_never_changes_the_terminals_modes(start_agent, tmp_path, phase, ending):
    # Stopped, while the shell reads its next commands in modes of its own: whatever the job does
    # outside the foreground leaves the shell's modes as they are.
    session = Phase(start_agent, phase)
    with bare_shell(tmp_path, session) as shell:
        before = shell.terminal_modes()
        job = job_of(shell)
        session.reach(shell)
        os.kill(job, signal.SIGTSTP)
        stopped_as_found(shell, before)
        shells_own = the_shells_own_modes(before)
        termios.tcsetattr(shell.child.child_fd, termios.TCSANOW, shells_own)
        if BACKGROUND_ENDINGS[ending] is None:
            _turn_ends_in_the_background(shell, job, session.agent)
        else:
            BACKGROUND_ENDINGS[ending](shell, job)
        assert local_modes(shell.terminal_modes()) == local_modes(shells_own)
        if BACKGROUND_ENDINGS[ending] is None:
            termios.tcsetattr(shell.child.child_fd, termios.TCSANOW, before)
            shell.send_line("fg")
            shell.expect_text("continued fg")
            end_job(shell, job, before)


def _started_in_the_background(shell, agent):
    shell.expect_text("stopped")  # by the prompt line's first change of the terminal


def _turn_ended_in_the_background(shell, agent):
    shell.send(CTRL_Z)
    shell.expect_text("stopped")
    _turn_ends_in_the_background(shell, None, agent)


# Stopped by a change of the terminal made from the background: the phase it stopped in, and how
# the job got there.
STOPPED_BY_A_CHANGE = {
    "started in the background at its prompt": ("idle prompt", True, _started_in_the_background),
    "a turn that ends in the background": ("turn", False, _turn_ended_in_the_background),
}


@pytest.mark.parametrize("where", STOPPED_BY_A_CHANGE)
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_terminating_signal_ends_a_job_stopped_by_a_change_from_the_background(start_agent, tmp_path, where,
                                                                                signum):
    # What a shell's `kill %1` does: the signal, then a continue, and no other continue after it.
    # The signal may land on any thread of the job while the change that stopped it is tried
    # again, so each case runs six times side by side.
    phase, in_background, stop = STOPPED_BY_A_CHANGE[where]

    def play(name, _):
        session = Phase(start_agent, phase)
        session.env.update(own_home(tmp_path))
        with bare_shell(tmp_path, session, in_background) as shell:
            before = shell.terminal_modes()
            job = job_of(shell)
            if not in_background:
                session.reach(shell)
            stop(shell, session.agent)
            shells_own = the_shells_own_modes(before)
            termios.tcsetattr(shell.child.child_fd, termios.TCSANOW, shells_own)
            os.kill(job, signum)
            os.kill(job, signal.SIGCONT)
            shell.send_line("wait")
            shell.expect_text(f"ended {-signum}")
            assert local_modes(shell.terminal_modes()) == local_modes(shells_own)

    side_by_side(play, {f"run {n}": None for n in range(1, 7)})
