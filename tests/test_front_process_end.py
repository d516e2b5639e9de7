"""End to end: how the `orvelo` process ends when its session ends under a waiting line reader,
when its standard output goes away, and when a terminating signal arrives."""
import concurrent.futures
import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from kit.child_process import running
from kit.fixtures_cli import orvelo_command
from kit.process_output import ProcessOutput
from kit.scripted_agent import close, complete, hold, metadata, replies, send, sleep, wait_query

RACE_ROUNDS = 30


@pytest.mark.skipif(os.name == "nt", reason="interpreter shutdown of POSIX threads")
def test_input_arriving_while_the_ended_session_shuts_down_never_crashes(user_service_env, start_agent, tmp_path):
    # The service ends the session (a close that refuses the login, with nothing saved to refresh)
    # while the plain reader waits for the next line; that line, or the end of input, then arrives 0-250 ms
    # later, which is while the interpreter finalizes. The reader's thread must never take the
    # process down: every round ends with the session's own status.
    token, _ = user_service_env.issue_tokens("u-race")
    agent = start_agent([[metadata(), wait_query(), close(4401, "")]])
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", token, "--user-id", "u-race"]

    def play(round_index):
        delay = 0.25 * round_index / (RACE_ROUNDS - 1)
        with running(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
            output = ProcessOutput(proc)
            proc.stdin.write("first\n")
            proc.stdin.flush()
            output.wait_for("Authentication failed.")
            time.sleep(delay)
            try:
                if round_index % 2:
                    proc.stdin.write("second\n")
                    proc.stdin.flush()
                proc.stdin.close()
            except BrokenPipeError:
                pass  # already gone: the round still checks how it ended
            code, out, err = output.finish()
        return round_index, code, err

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        rounds = list(pool.map(play, range(RACE_ROUNDS)))
    failed = [(i, code, err[-400:]) for i, code, err in rounds if code != 1 or "Traceback" in err]
    assert not failed, failed


@pytest.mark.skipif(os.name == "nt", reason="POSIX pipes")
def test_output_pipe_closed_by_its_reader_ends_the_run_at_once(user_service_env, start_agent, tmp_path):
    # `orvelo --query ... | head -c 10`: the reader leaves after the first bytes while the turn goes
    # on. The run ends as a pipeline writer does (status 141, 128 + SIGPIPE, as a shell reports
    # for `yes | head -1`), at once: the agent stalls after its output, so a run that went on to
    # its closing handshake would wait for it.
    def stall(conn):
        time.sleep(8)  # blocks the agent's loop: no closing handshake meanwhile
        return {"type": "commentary", "message": "late"}

    token, _ = user_service_env.issue_tokens("u-pipe")
    agent = start_agent([[metadata(), wait_query(), send({"type": "commentary", "message": "first note " * 4}),
                          sleep(0.3), send({"type": "commentary", "message": "second note " * 4}),
                          send(stall), complete()]])
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", token, "--user-id", "u-pipe", "--query", "hi"]
    with running(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        first = proc.stdout.read(10)
        proc.stdout.close()
        closed_at = time.monotonic()
        code = proc.wait(timeout=30)
        took = time.monotonic() - closed_at
        err = proc.stderr.read().decode("utf-8", "replace")
    assert first == b"first note"
    assert (code, err) == (141, "")
    assert took < 3, took


# About 2 MB in one answer, line-shaped so the output can be compared whole: far more than a pipe holds.
LONG_ANSWER = "".join(f"line {i:07d} of the long answer\n" for i in range(2_000_000 // 30))
# Standard output as the host builds it: unbuffered (its text layer straight over the file, as under
# `python -u` or in most containers) and buffered.
STDIO_MODES = pytest.mark.parametrize("unbuffered", ["1", None], ids=["unbuffered", "buffered"])


def _long_answer_run(user_service_env, start_agent, tmp_path, unbuffered):
    token, _ = user_service_env.issue_tokens("u-long")
    agent = start_agent([[metadata(), wait_query(),
                          send({"type": "agent_message", "message": LONG_ANSWER}), complete()]])
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", token, "--user-id", "u-long",
           "--query", "hi", "--plain-output"]
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = unbuffered
    return running(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def _wait_until_pipe_full(pipe, timeout=30):
    # The writer is blocked in its write once the pipe holds all it can.
    import fcntl
    import termios

    capacity = fcntl.fcntl(pipe, fcntl.F_GETPIPE_SZ)
    deadline = time.monotonic() + timeout
    held = bytearray(4)
    while True:
        fcntl.ioctl(pipe, termios.FIONREAD, held)
        if int.from_bytes(held, "little") >= capacity:
            return
        assert time.monotonic() < deadline, "the answer never filled the pipe"
        time.sleep(0.05)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="pipe capacity query (Linux)")
@STDIO_MODES
def test_ctrl_c_during_a_long_write_loses_none_of_the_answer(user_service_env, start_agent, tmp_path, unbuffered):
    # The reader is slow: the 2 MB answer fills the pipe and the write blocks. A Ctrl+C then
    # interrupts that write after part of it went out; the rest must still follow, not be dropped.
    with _long_answer_run(user_service_env, start_agent, tmp_path, unbuffered) as proc:
        _wait_until_pipe_full(proc.stdout.fileno())
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        out = proc.stdout.read()
        code = proc.wait(timeout=30)
        err = proc.stderr.read().decode("utf-8", "replace")
    text = out.decode("utf-8", "replace")
    assert LONG_ANSWER in text, (len(out), text[-300:])
    assert (code, err) == (0, ""), err


@pytest.mark.skipif(os.name == "nt", reason="POSIX pipes")
@STDIO_MODES
def test_reader_leaving_during_a_long_answer_ends_the_run_as_a_closed_pipe(user_service_env, start_agent, tmp_path,
                                                                          unbuffered):
    # `orvelo --query ... | head -c 10` where the output is one long answer: the write that the
    # reader's leaving cut short has more to write, which finds the pipe closed: status 141.
    with _long_answer_run(user_service_env, start_agent, tmp_path, unbuffered) as proc:
        first = proc.stdout.read(10)
        proc.stdout.close()
        code = proc.wait(timeout=30)
        err = proc.stderr.read().decode("utf-8", "replace")
    assert first == b"line 00000"
    assert (code, err) == (141, "")


def _wait_for_raw(shell, text, timeout=30):
    deadline = time.monotonic() + timeout
    while text not in shell.raw:
        assert time.monotonic() < deadline, repr(shell.raw[-400:])
        shell._pump(0.2)


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals and pseudo-terminal")
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_terminating_signal_takes_the_live_status_down_and_ends_by_that_signal(start_agent, signum):
    # The live status hides the cursor while it spins. A terminating signal must leave the terminal
    # with the cursor shown, and the process must end by that signal, which a shell reports as
    # 128 + the signal number (143, 129); the pty reports the signal itself.
    from kit.pty_shell import PtyShell

    agent = start_agent([[metadata(thread_id="t-sig"), wait_query(),
                          send({"type": "agent_thinking", "step_index": 1, "message": "Looking into it"}), hold()]])
    with PtyShell.start("--url", agent.url, "--token", "tok-sig", "--user-id", "u-sig",
                        env={"ORVELO_DISABLE_PROMPT_SHELL": "1"}) as shell:
        shell.expect_text("type / for commands", timeout=30)
        shell.send_line("work")
        _wait_for_raw(shell, "\x1b[?25l")
        os.kill(shell.child.pid, signum)
        assert shell.expect_exit(timeout=30) == -signum
        raw = shell.raw
    show, hide = raw.rfind("\x1b[?25h"), raw.rfind("\x1b[?25l")
    assert show > hide >= 0, repr(raw[-400:])
    assert "Traceback" not in raw


def _last_switch_is(raw, on, off):
    return raw.rfind(off) > raw.rfind(on) or (on not in raw)


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals and pseudo-terminal")
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
@pytest.mark.parametrize("at", ["prompt line with text typed", "question form"])
def test_terminating_signal_at_a_prompt_gives_the_terminal_back(start_agent, signum, at):
    # The line editor and the question form put the terminal in raw mode, turn bracketed paste on
    # and (the form) hide the cursor. A signal that ends the process there must leave the terminal
    # as the user had it: a wrapper script that started `orvelo` runs its next commands in it.
    from kit.pty_shell import PtyShell

    question = {"type": "ask_message", "status": "called", "message_id": "m-sig",
                "questions": [{"question": "Which market?", "options": [{"label": "US"}, {"label": "EU"}]}]}
    agent = start_agent([[metadata(thread_id="t-sig"), replies(send(question), hold())]])
    with PtyShell.start("--url", agent.url, "--token", "tok-sig", "--user-id", "u-sig") as shell:
        # The pty is the program's controlling terminal; its modes, read before the program ran.
        before = shell.terminal_modes()
        shell.expect_text("type / for commands", timeout=30)
        if at == "question form":
            shell.send_line("plan my campaign")
            shell.expect_text("Need input · m-sig")
        else:
            shell.send("half a quest")
            shell.expect_text("half a quest")
        os.kill(shell.child.pid, signum)
        assert shell.expect_exit(timeout=30) == -signum
        raw = shell.raw
    assert shell.modes_at_exit == before
    assert _last_switch_is(raw, "\x1b[?2004h", "\x1b[?2004l"), repr(raw[-400:])  # bracketed paste off
    assert _last_switch_is(raw, "\x1b[?25l", "\x1b[?25h"), repr(raw[-400:])  # cursor shown
    assert "Traceback" not in raw


# Starts the command in a process group of its own, so it runs as a background job of the terminal.
_BACKGROUND_JOB = """
import subprocess, sys
job = subprocess.Popen(sys.argv[1:], process_group=0)
print("job", job.pid, flush=True)
print("ended", job.wait(), flush=True)
"""


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals and pseudo-terminal")
def test_terminating_signal_in_a_background_job_leaves_the_terminal_alone(user_service_env, start_agent, tmp_path):
    # The terminal belongs to the foreground job: a run in the background that a signal ends must
    # not touch its modes, which from the background would stop the run (SIGTTOU) instead.
    import re

    from kit.pty_process import PtyProcess
    from kit.pty_shell import PtyShell

    token, _ = user_service_env.issue_tokens("u-bg")
    agent = start_agent([[metadata(), wait_query(), hold()]])
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", token, "--user-id", "u-bg", "--query", "hi"]
    child = PtyProcess([sys.executable, "-c", _BACKGROUND_JOB, *cmd], env={**os.environ, "TERM": "xterm-256color"},
                       dimensions=(40, 160))
    job = None
    with PtyShell(child) as shell:
        try:
            before = shell.terminal_modes()
            shell.expect_text("job ")
            job = int(re.search(r"job (\d+)", shell.screen).group(1))
            agent.wait_frames(1, type="query", timeout=30)
            os.kill(job, signal.SIGTERM)
            shell.expect_text(f"ended {-signal.SIGTERM}")
            job = None  # ended and reaped
            assert shell.expect_exit() == 0
        finally:
            if job is not None:
                try:
                    os.kill(job, signal.SIGKILL)  # a job left stopped would outlive the test
                except ProcessLookupError:
                    pass
    assert shell.modes_at_exit == before


# Runs the command as the terminal's foreground job, then, on SIGUSR1, takes the terminal back and
# stops and continues the job: its read, started in the foreground, goes on from the background,
# where reading fails (SIGTTIN ignored, as in a job whose shell has gone: EIO).
_JOB_SENT_TO_THE_BACKGROUND = """
import os, signal, subprocess, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
def into_the_foreground():
    signal.signal(signal.SIGTTIN, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpid())
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
job = subprocess.Popen(sys.argv[1:], process_group=0, preexec_fn=into_the_foreground)
print("job", job.pid, flush=True)
signal.sigwait({signal.SIGUSR1})
os.tcsetpgrp(0, os.getpgrp())
os.kill(job.pid, signal.SIGSTOP)
os.waitpid(job.pid, os.WUNTRACED)
os.kill(job.pid, signal.SIGCONT)
print("in the background", flush=True)
print("ended", job.wait(), flush=True)
"""


@pytest.mark.skipif(os.name == "nt", reason="POSIX job control and pseudo-terminal")
@pytest.mark.parametrize("shell_env, ready", [({"ORVELO_DISABLE_PROMPT_SHELL": "1"}, "\n> "),
                                              ({}, "type / for commands")], ids=["plain reader", "prompt shell"])
def test_standard_input_failing_while_the_prompt_waits_ends_the_run_in_one_line(start_agent, tmp_path, shell_env,
                                                                                ready):
    # The read starts in the foreground; then the terminal goes to another job and every read of it
    # fails (EIO). The run ends with one line and status 1, and the terminal has its modes back.
    from kit.pty_process import PtyProcess
    from kit.pty_shell import PtyShell

    agent = start_agent([[metadata(thread_id="t-eio"), hold()]])
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", "tok-eio", "--user-id", "u-eio"]
    env = {**os.environ, "TERM": "xterm-256color", **shell_env}
    child = PtyProcess([sys.executable, "-c", _JOB_SENT_TO_THE_BACKGROUND, *cmd], env=env, dimensions=(40, 160))
    with PtyShell(child) as shell:
        before = shell.terminal_modes()
        shell.expect_text(ready)
        os.kill(child.pid, signal.SIGUSR1)
        shell.expect_text("in the background")
        shell.send("x")  # wakes a reader that waits for the terminal to become readable
        shell.expect_text("ended 1")
        assert shell.expect_exit() == 0
        after_job = shell.screen[shell.screen.index("in the background"):]
    assert shell.modes_at_exit == before
    assert "Traceback" not in after_job and "Exception" not in after_job, after_job
    # The terminal echoes the typed "x" as it comes, before the program's line or after it.
    lines = [line.removeprefix("x") for line in after_job.splitlines()]
    assert [line for line in lines if line.startswith("orvelo")] == [
        "orvelo: [Errno 5] Input/output error: 'standard input'"], after_job


def _stand_in_installer(tmp_path):
    """A `pip` package that writes its process id to a file and then sleeps (put its folder first on
    PYTHONPATH), that file, and an empty folder for TMPDIR."""
    installer = tmp_path / "installer"
    (installer / "pip").mkdir(parents=True)
    (installer / "pip" / "__init__.py").write_text("")
    started = tmp_path / "installer-pid"
    (installer / "pip" / "__main__.py").write_text(
        f"import os, time\nopen({str(started)!r}, 'w').write(str(os.getpid()))\ntime.sleep(60)\n")
    temp = tmp_path / "temp"
    temp.mkdir()
    return installer, started, temp


def _kill_if_installer(pid):
    """Kills `pid` while it is still an installer (`python -m pip`, the real one or the stand-in) that a
    failed test left running, never a process that took its number since."""
    try:
        command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
    except FileNotFoundError:  # gone, or a system without /proc
        command = subprocess.run(["ps", "-o", "command=", "-p", str(pid)], capture_output=True).stdout
    if b"pip" in command:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def _installer_pid(started, proc, why):
    """The stand-in installer's process id once it has written it; `why()` explains a run that ended first."""
    deadline = time.monotonic() + 30
    while not (started.exists() and started.read_text()):
        assert proc.poll() is None and time.monotonic() < deadline, why()
        time.sleep(0.05)
    return int(started.read_text())


def _wait_for_file_text(path, shell, timeout=30):
    deadline = time.monotonic() + timeout
    while not path.exists() or not path.read_text():
        assert time.monotonic() < deadline, shell.screen
        time.sleep(0.05)
    return path.read_text()


def _process_gone(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


# How a run ends when a signal arrives at start-up: a Ctrl+C there ends it quietly; a terminating
# signal ends it by that signal (a shell reports 128 + its number), as it does during the session.
SIGNAL_ENDINGS = {"SIGINT": 0, "SIGTERM": -signal.SIGTERM, "SIGHUP": -signal.SIGHUP}


# Runs the command as the terminal's foreground job whose starter has left at once, so the job's
# process group is orphaned (as when the shell that started it has gone) and keeps job control's
# default signal handling. On the first SIGUSR1 this process takes the terminal back; on the second
# it ends.
_ORPHANED_JOB = """
import os, signal, subprocess, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
starter = os.fork()
if starter == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
    if os.fork() == 0:
        print("ended", subprocess.call(sys.argv[1:]), flush=True)
    os._exit(0)
os.waitpid(starter, 0)
print("job started", flush=True)
signal.sigwait({signal.SIGUSR1})
os.tcsetpgrp(0, os.getpgrp())
print("in the background", flush=True)
signal.sigwait({signal.SIGUSR1})
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="orphaned process groups of a pseudo-terminal")
def test_prompt_shell_of_an_orphaned_job_gives_the_terminal_modes_back(start_agent, tmp_path):
    # The terminal goes to another job while the prompt line has it in raw mode; the job has no
    # shell left to stop it, so its reads fail (EIO) and so would a change of the terminal's modes.
    # The run ends with one line and status 1, and the terminal has its line modes back (echo,
    # canonical input, signals, flow control), not the prompt line's raw mode.
    from kit.pty_process import PtyProcess
    from kit.pty_shell import PtyShell

    agent = start_agent([[metadata(thread_id="t-orphan"), hold()]])
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", "tok-orphan", "--user-id", "u-orphan"]
    child = PtyProcess([sys.executable, "-c", _ORPHANED_JOB, *cmd], env={**os.environ, "TERM": "xterm-256color"},
                       dimensions=(40, 160))
    with PtyShell(child) as shell:
        before = shell.terminal_modes()
        shell.expect_text("type / for commands")
        os.kill(child.pid, signal.SIGUSR1)
        shell.expect_text("in the background")
        shell.send("x")  # wakes the prompt line, which waits for the terminal to become readable
        shell.expect_text("ended ")
        after_job = shell.screen[shell.screen.index("in the background"):]
        os.kill(child.pid, signal.SIGUSR1)
        assert shell.expect_exit() == 0
    assert shell.modes_at_exit == before
    assert "ended 1" in after_job and "Traceback" not in after_job, after_job
    assert [line for line in after_job.splitlines() if line.startswith("orvelo")] == [
        "orvelo: [Errno 5] Input/output error: 'standard input'"], after_job


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals and pseudo-terminal")
@pytest.mark.parametrize("name", SIGNAL_ENDINGS)
def test_signal_during_upgrade_ends_it_at_once_and_leaves_nothing_behind(tmp_path, name):
    # `--upgrade` waits for the installer on the loop's own thread. A signal there ends the run at
    # once with the status it gives that signal (not through the fallback a second later), kills the
    # installer and removes the run's temporary folder; a terminating signal also gives the terminal
    # its modes back (here flow control, which a line editor turns off, is off when it comes).
    import termios

    from kit.pty_shell import PtyShell

    installer, started, temp = _stand_in_installer(tmp_path)
    path = os.pathsep.join([str(installer), os.environ.get("PYTHONPATH", "")])
    with PtyShell.start("--upgrade", "--token", "tok-up", "--user-id", "u-up",
                        env={"PYTHONPATH": path, "TMPDIR": str(temp)}) as shell:
        before = shell.terminal_modes()
        shell.expect_text("Upgrading")
        installer_pid = int(_wait_for_file_text(started, shell))
        try:
            if name != "SIGINT":
                modes = shell.terminal_modes()
                modes[0] &= ~termios.IXON
                termios.tcsetattr(shell.child.child_fd, termios.TCSANOW, modes)
            os.kill(shell.child.pid, getattr(signal, name))
            assert shell.expect_exit(timeout=30) == SIGNAL_ENDINGS[name]
            assert _process_gone(installer_pid)
        finally:
            _kill_if_installer(installer_pid)
    assert shell.modes_at_exit == before
    assert list(temp.iterdir()) == []
    assert "Traceback" not in shell.raw


# A second terminating signal just as the first one's ending stops the installer (as a service
# manager sends SIGHUP right after SIGTERM).
_SECOND_SIGNAL_AT_THE_KILL = """
import os, signal, subprocess
_kill = subprocess.Popen.kill
def kill(self):
    os.kill(os.getpid(), signal.SIGHUP)
    return _kill(self)
subprocess.Popen.kill = kill
"""


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
def test_a_second_signal_during_the_upgrades_ending_cuts_none_of_it_short(tmp_path):
    # The first signal's ending kills the installer and removes the temporary folder; a second one
    # that lands meanwhile changes nothing: the installer is gone, the folder too, and the run ends by
    # the first signal at once (not through the fallback a second later).
    from kit.site_patch import site_patch_env

    installer, started, temp = _stand_in_installer(tmp_path)
    env = site_patch_env(tmp_path / "site", _SECOND_SIGNAL_AT_THE_KILL)
    env["PYTHONPATH"] = os.pathsep.join([str(installer), env["PYTHONPATH"]])
    installer_pid = None
    with running([*orvelo_command(tmp_path), "--upgrade", "--token", "tok-up", "--user-id", "u-up"],
                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                 env={**os.environ, **env, "TMPDIR": str(temp)}) as proc:
        try:
            installer_pid = _installer_pid(started, proc, lambda: proc.communicate())
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=30)
            assert _process_gone(installer_pid, timeout=5), "the installer outlived the run"
        finally:
            if installer_pid is not None:
                _kill_if_installer(installer_pid)
    assert proc.returncode == -signal.SIGTERM, (out, err)
    assert list(temp.iterdir()) == []
    assert "Traceback" not in err


def _children(pid):
    """The processes that `pid`'s threads started and that are still its children (Linux)."""
    found = set()
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            found.update(int(child) for child in (task / "children").read_text().split())
        except FileNotFoundError:
            pass  # the thread has ended
    return found


def _double_ctrl_c(proc, output):
    proc.send_signal(signal.SIGINT)
    output.wait_for("Press Ctrl+C again to exit.")
    proc.send_signal(signal.SIGINT)


# How a run ends while `/upgrade` is in progress, and the status it gives each ending.
UPGRADE_ENDINGS = {
    "SIGTERM": (lambda proc, output, agent: proc.send_signal(signal.SIGTERM), -signal.SIGTERM),
    "SIGHUP": (lambda proc, output, agent: proc.send_signal(signal.SIGHUP), -signal.SIGHUP),
    "double Ctrl+C": (lambda proc, output, agent: _double_ctrl_c(proc, output), 0),
    "session ended by the service": (lambda proc, output, agent: agent.close_now(4401, ""), 1),
}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="child processes read from /proc")
@pytest.mark.parametrize("ending", UPGRADE_ENDINGS)
def test_run_ending_during_the_upgrade_command_leaves_nothing_behind(start_agent, tmp_path, ending):
    # `/upgrade` runs the real installer on a worker thread while the session goes on; here the
    # wheel server holds the installer's first request. However the run ends meanwhile, it ends at
    # once with that ending's status (never waiting for the installer), the installer is stopped,
    # and the temporary folder keeps nothing of the upgrade's or the installer's own.
    from kit.wheel_server import FolderServer

    end, status = UPGRADE_ENDINGS[ending]
    temp = tmp_path / "temp"
    temp.mkdir()
    env = {name: value for name, value in os.environ.items() if not name.upper().startswith("PIP_")}
    env.update({"TMPDIR": str(temp), "PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                "PIP_RETRIES": "0", "PIP_TIMEOUT": "120"})
    agent = start_agent([[metadata(thread_id="t-upgrade"), hold()]])
    installers = set()
    with FolderServer(tmp_path / "wheels", held=True) as wheels:
        cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", "tok-up", "--user-id", "u-up",
               "--wheel-server-url", wheels.url]
        with running(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                     env=env) as proc:
            try:
                output = ProcessOutput(proc)
                proc.stdin.write("/upgrade\n")
                proc.stdin.flush()
                wheels.wait_requested()
                installers = _children(proc.pid)
                assert installers, output.text
                end(proc, output, agent)
                code, out, err = output.finish()
                left_running = [pid for pid in installers if not _process_gone(pid)]
            finally:
                for pid in installers:
                    _kill_if_installer(pid)
    assert code == status, (out, err)
    assert left_running == []
    assert list(temp.iterdir()) == []
    assert "Traceback" not in err
    assert "Upgrade complete." not in out and "Upgrade failed." not in out


# A thread of the run's own that does nothing: a signal sent to it (as the kernel may send one meant
# for the process to any thread) runs its handler only where the main thread lets the host run it.
_IDLE_THREAD = """
import threading
threading.Thread(target=threading.Event().wait, daemon=True).start()
"""


def _signal_a_thread_other_than_the_main_one(pid, signum):
    import ctypes

    others = [int(tid) for tid in os.listdir(f"/proc/{pid}/task") if int(tid) != pid]
    assert others, "no thread but the main one"
    if ctypes.CDLL(None, use_errno=True).tgkill(pid, others[0], signum) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


def _save_login(user_service_env, user, at):
    """Saves a login of `user` as the program saves one: expired by start-up when `at` is "start-up",
    else fresh (for the agent to refuse at connect). Returns its refresh token."""
    from cli import oauth

    access, refresh = user_service_env.issue_tokens(user)
    oauth.save_tokens(oauth.OAuthTokens(access_token=access, refresh_token=refresh, expires_in=600,
                                        saved_at=time.time() - (7200 if at == "start-up" else 0),
                                        oauth_base_url=user_service_env.base_url, client_id="orvelo-cli"))
    return refresh


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="open files read from /proc")
@pytest.mark.parametrize("sent_to", ["the process", "another thread"])
@pytest.mark.parametrize("at, name", [*(("start-up", name) for name in SIGNAL_ENDINGS),
                                      ("token rejected at connect", "SIGTERM"),
                                      ("token rejected at connect", "SIGHUP")])
def test_signal_during_the_refresh_lock_wait_ends_it_at_once(user_service_env, start_agent, tmp_path, isolated_home,
                                                            at, name, sent_to):
    # Another run holds the refresh lock of the saved login (the test, here, for good); this run
    # waits for it, up to 30 s: at start-up for an expired login, or when the service refused the
    # saved token. A signal ends that wait at once, with the status the run gives that signal, and
    # nothing was refreshed; also one that the main thread's pauses do not see (it came between two
    # of them, or to another thread).
    import fcntl

    from kit.fixtures_cli import child_environment
    from kit.site_patch import site_patch_env

    from kit.open_files import wait_until_open
    from kit.scripted_agent import reject

    _save_login(user_service_env, "u-wait", at)
    expired = at == "start-up"
    agent = start_agent([[reject(401)]] * 8)
    lock = isolated_home / ".orvelo" / "auth.lock"
    held = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(held, fcntl.LOCK_EX)
    env = child_environment(site_patch_env(tmp_path / "site", _IDLE_THREAD))
    with running([*orvelo_command(tmp_path), "--query", "hi", "--url", agent.url], env=env,
                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        try:
            assert wait_until_open(proc, lock), proc.communicate()
            if sent_to == "the process":
                proc.send_signal(getattr(signal, name))
            else:
                _signal_a_thread_other_than_the_main_one(proc.pid, getattr(signal, name))
            out, err = proc.communicate(timeout=15)
        finally:
            os.close(held)
    assert proc.returncode == SIGNAL_ENDINGS[name], (out, err)
    assert "Traceback" not in err
    assert user_service_env.requests_to("web/oauth/refresh.do") == []
    assert bool(agent.connections) != expired  # the wait came after a refused connection, or before any


class _SpentOnReceipt:
    """The user service's refresh as a service that rotates refresh tokens may do it: the token is
    spent as the request arrives, the new pair is answered once released (`newest` then names it)."""

    def __init__(self, service):
        self.service = service
        self.arrived = threading.Event()
        self.released = threading.Event()
        self.newest = None

    def __call__(self, request):
        import json

        from kit.user_service import ok

        user = self.service.refresh_tokens.pop(json.loads(request.body)["refreshToken"])
        self.arrived.set()
        self.released.wait(60)
        access, self.newest = self.service.issue_tokens(user)
        return ok({"accessToken": access, "refreshToken": self.newest, "expiresIn": 7200})


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
@pytest.mark.parametrize("name", ["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("at", ["start-up", "token rejected at connect"])
@pytest.mark.parametrize("then", ["answered", "a second signal", "no answer"])
def test_a_terminating_signal_waits_for_a_refresh_under_way_and_its_saving(user_service_env, start_agent, tmp_path,
                                                                          at, name, then):
    # The refresh request has reached the service, which spent the refresh token on receipt and
    # answers a while later. A terminating signal meanwhile ends the run by that signal once the new
    # login is saved: the next run finds a token the service still takes. A second signal ends the
    # run at once, before the answer (the user's choice), and so does the first one after a few
    # seconds without an answer.
    from cli import oauth
    from kit.scripted_agent import reject

    refresh = _save_login(user_service_env, "u-spent", at)
    refresh_reply = _SpentOnReceipt(user_service_env)
    user_service_env.script("web/oauth/refresh.do", refresh_reply)
    agent = start_agent([[reject(401)]] * 8)
    with running([*orvelo_command(tmp_path), "--query", "hi", "--url", agent.url], stdin=subprocess.DEVNULL,
                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        try:
            assert refresh_reply.arrived.wait(30), proc.communicate()
            time.sleep(0.5)  # into the wait for the answer
            proc.send_signal(getattr(signal, name))
            if then == "answered":
                time.sleep(1.0)
                refresh_reply.released.set()
            elif then == "a second signal":
                time.sleep(0.5)
                proc.send_signal(getattr(signal, name))
            out, err = proc.communicate(timeout=30)  # the answer still held unless released
        finally:
            refresh_reply.released.set()
    assert proc.returncode == -getattr(signal, name), (out, err)
    assert "Traceback" not in err
    saved = oauth.load_saved_tokens()
    assert saved.refresh_token == (refresh_reply.newest if then == "answered" else refresh)


def _unwritable_output(kind):
    if kind == "full device":
        return open("/dev/full", "wb")
    if kind == "read-only descriptor":
        return open(os.devnull, "rb")
    read_end, write_end = os.pipe()  # a reader that left before the first write
    os.close(read_end)
    return open(write_end, "wb")


UNWRITABLE = {"full device": (1, "orvelo: [Errno 28] No space left on device: 'standard output'\n"),
              "read-only descriptor": (1, "orvelo: [Errno 9] Bad file descriptor: 'standard output'\n"),
              "closed pipe": (141, "")}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/dev/full")
@pytest.mark.parametrize("kind", UNWRITABLE)
@pytest.mark.parametrize("run", ["version", "one-shot answer"])
def test_standard_output_that_takes_no_writes_ends_the_run_in_one_line(user_service_env, start_agent, tmp_path,
                                                                       kind, run):
    # The version is written by the host's own argument parser and only flushed as the host exits;
    # the answer goes through the console in the middle of a session, where every layer of the run
    # would otherwise report the failure its own way.
    if run == "version":
        args = ["-v"]
    else:
        token, _ = user_service_env.issue_tokens("u-out")
        agent = start_agent([[metadata(), wait_query(), send({"type": "agent_message", "message": "an answer"}),
                              complete()]])
        args = ["--url", agent.url, "--token", token, "--user-id", "u-out", "--query", "hi"]
    with _unwritable_output(kind) as out:
        done = subprocess.run([*orvelo_command(tmp_path), *args], stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.PIPE, text=True, timeout=60)
    assert (done.returncode, done.stderr) == UNWRITABLE[kind]


@pytest.mark.skipif(os.name == "nt", reason="POSIX pseudo-terminal")
def test_terminal_gone_mid_run_ends_it_in_one_line(user_service_env, start_agent, tmp_path):
    # The terminal closes while the answer is awaited; hangups are ignored (nohup), so the run goes on
    # and meets the gone terminal at its next write. Its one line goes to a standard error kept in a
    # file, since the terminal can no longer show it.
    from kit.pty_process import PtyProcess

    token, _ = user_service_env.issue_tokens("u-tty")
    agent = start_agent([[metadata(), wait_query(), hold()]])
    errors = tmp_path / "stderr"
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", token, "--user-id", "u-tty", "--query", "hi"]
    with PtyProcess(["/bin/sh", "-c", f'trap "" HUP; exec "$@" 2>"{errors}"', "sh", *cmd],
                    env={**os.environ, "TERM": "xterm-256color"}, dimensions=(40, 160)) as child:
        agent.wait_frames(1, type="query", timeout=30)
        child.hang_up()  # the terminal goes away
        agent.send_now({"type": "agent_message", "message": "an answer nobody sees"}, {"type": "complete"})
        try:
            status = child.wait(30)
        except subprocess.TimeoutExpired:
            pytest.fail("orvelo did not end: " + errors.read_text())
    assert status == 1
    assert errors.read_text() == "orvelo: [Errno 5] Input/output error: 'standard output'\n"


# A terminating signal just as the session's normal end waits for the installer it killed: the first
# time the main thread blocks waiting for a child to end (by either system call), SIGTERM is sent to
# the process, so its handler runs inside that wait, on the thread that waits.
_SIGNAL_IN_THE_MAIN_THREADS_CHILD_WAIT = """
import os, signal, threading
signalled = []
def _signalled_in(wait, blocks):
    def waiting(*args):
        if blocks(args) and not signalled and threading.current_thread() is threading.main_thread():
            signalled.append(True)
            os.kill(os.getpid(), signal.SIGTERM)
        return wait(*args)
    return waiting
os.waitpid = _signalled_in(os.waitpid, lambda args: not args[1] & os.WNOHANG)
os.waitid = _signalled_in(os.waitid, lambda args: not args[2] & os.WNOHANG)
"""


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
def test_signal_while_the_normal_end_waits_for_the_killed_installer_ends_the_run(start_agent, tmp_path):
    # The service ends the session during `/upgrade`; its end kills the installer and waits for it,
    # and a SIGTERM lands in that wait. Its ending stops the installer again: the run still ends by
    # that signal, with nothing left behind.
    from kit.site_patch import site_patch_env

    installer, started, temp = _stand_in_installer(tmp_path)
    patch = site_patch_env(tmp_path / "site", _SIGNAL_IN_THE_MAIN_THREADS_CHILD_WAIT)
    env = {**os.environ, **patch, "TMPDIR": str(temp)}
    env["PYTHONPATH"] = os.pathsep.join([str(installer), env["PYTHONPATH"]])
    agent = start_agent([[metadata(thread_id="t-upgrade"), hold()]])
    installer_pid = None
    with running([*orvelo_command(tmp_path), "--url", agent.url, "--token", "tok-up", "--user-id", "u-up"],
                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                 env=env) as proc:
        output = ProcessOutput(proc)
        try:
            proc.stdin.write("/upgrade\n")
            proc.stdin.flush()
            installer_pid = _installer_pid(started, proc, lambda: output.text)
            agent.close_now(4401, "")
            code, out, err = output.finish()
            assert _process_gone(installer_pid, timeout=5), "the installer outlived the run"
        finally:
            if installer_pid is not None:
                _kill_if_installer(installer_pid)
    assert code == -signal.SIGTERM, (out, err)
    assert list(temp.iterdir()) == []
    assert "Traceback" not in err


def _pipe_without_reader():
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


# Runs whose status is decided before their output is flushed, and what each writes where:
# (arguments, what it needs, status, whether it writes to standard output). Standard error's reader
# leaving changes no status, whatever the run wrote there; standard output's reader leaving ends a run
# that writes to it as a pipeline writer (141).
CLOSED_PIPE_RUNS = {
    "usage error": (["--bogus"], None, 2, False),
    "usage error after a command word": (["logout", "--url", "x"], None, 2, False),
    "address not configured, with a working folder's .env": (["--query", "q"], "working-folder-dotenv", 1, False),
    "login that cannot start": (["login"], None, 1, False),
    "logout, with an open ~/.orvelo": (["logout"], "open-config-folder", 0, True),
    "one-shot answer, with an open ~/.orvelo": (None, "open-config-folder", 0, True),
    "version": (["-v"], None, 0, True),
}


@pytest.mark.skipif(os.name == "nt", reason="POSIX pipes")
@STDIO_MODES
@pytest.mark.parametrize("closed", ["standard error", "both"])
@pytest.mark.parametrize("run", CLOSED_PIPE_RUNS)
def test_a_closed_output_pipe_leaves_the_status_the_programs(user_service_env, start_agent, isolated_home, tmp_path,
                                                             run, closed, unbuffered):
    # `orvelo --bogus 2>&1 | true`: the reader is gone before the first write. The host's own flush
    # at exit, which fails, must not put its status (120) in place of the program's.
    args, needs, status, writes_output = CLOSED_PIPE_RUNS[run]
    if needs == "working-folder-dotenv":
        pathlib.Path(".env").write_text("HELM_DESK_URL=ws://127.0.0.1:9/\n")
    if needs == "open-config-folder":
        (isolated_home / ".orvelo").mkdir(mode=0o777)
        (isolated_home / ".orvelo").chmod(0o777)  # a warning line on standard error
    if args is None:
        token, _ = user_service_env.issue_tokens("u-closed")
        agent = start_agent([[metadata(), wait_query(), send({"type": "agent_message", "message": "an answer"}),
                              complete()]])
        args = ["--url", agent.url, "--token", token, "--user-id", "u-closed", "--query", "hi"]
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONUNBUFFERED", "ORVELO_OAUTH_BASE_URL")}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = unbuffered
    no_reader = _pipe_without_reader()
    try:
        done = subprocess.run([*orvelo_command(tmp_path), *args], stdin=subprocess.DEVNULL, env=env, timeout=60,
                              stdout=no_reader if closed == "both" else subprocess.DEVNULL, stderr=no_reader)
    finally:
        os.close(no_reader)
    assert done.returncode == (141 if closed == "both" and writes_output else status)
