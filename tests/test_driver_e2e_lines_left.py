"""End to end: every line the user gave that a session gives up is named, once, in order.

Until it goes out, a line waits: the one-shot's query before it went out, a piped line at a closed
gate with the lines behind it still in standard input, lines piped or typed while a turn runs (at
the prompt shell's keys or the terminal's own line editing), a line typed while the session holds.
Whatever ends the session (a reconnect budget given up, a replay that keeps breaking, a refused
login, the time-out, a failed task, a double Ctrl+C, SIGTERM, "/exit", end of input), each such
line is named after the ending's own words, "Not sent (the session ended while it was held): "
and the line, and the status is the ending's. A line that went out is not named; nothing given
after a leave is.

Each test runs its rows side by side, each in a thread against its own agent and `orvelo`: rows
that wait out the reconnect back-offs then take about as long as the slowest one.
"""
import dataclasses
import os
import pathlib
import signal
import subprocess
import sys
import termios
import threading
from typing import Callable

import pytest

from kit.agent_settle import settled_frames
from kit.child_process import running
from kit.fixtures_cli import child_environment, orvelo_command
from kit.process_output import ProcessOutput
from kit.pty_shell import PtyShell, keys
from kit.scripted_agent import close, metadata, reject, send, sleep, wait_query
from kit.side_by_side import own_home, side_by_side
from kit.site_patch import QUEUE_BREAKS_AFTER_BINDING, site_patch_env

TOKEN = "token-lines-left-0123"
NOT_SENT = "Not sent (the session ended while it was held): "

CLOSED = "The service closed each connection right after it opened."
NOT_REPLAYED = "The thread's history could not be replayed"
REFUSED = "Authentication failed."
FAILED_TASK = "CLI invocation failed."
TIMED_OUT = "Timed out before the query could be sent (1s)."
DOUBLE_CTRL_C = "Exiting (double Ctrl+C)"
SIGTERM_STATUS = -signal.SIGTERM

THINKING = {"type": "agent_thinking", "step_index": 1, "message": "LOOKING"}


def user(text):
    return {"type": "user_message", "message": text}


# Agent scripts. With --thread-id the gate waits for the binding and the history after it.
# Every connection closes before it binds: the line waits at the gate until the budget is used up.
CLOSES_BEFORE_BINDING = [[sleep(0.2), close(1011, "internal error")]]
# Every connection breaks off during its replay.
BREAKS_IN_REPLAY = [[metadata(is_new=False), send(user("old query")), close(1011, "internal error")]]
# The first connection closes before it binds; the reconnect's handshake is refused (no login to renew).
REFUSES_THE_RECONNECT = [[sleep(0.2), close(1011, "internal error")], [reject(401)]]
# A replay that keeps coming (well inside its bound): the gate stays held while a row acts.
KEEPS_REPLAYING = [[metadata(is_new=False), send(user("old query")),
                    *[step for _ in range(150) for step in (sleep(0.3), send({"type": "agent_message",
                                                                              "message": "OLD ANSWER"}))]]]
# The first line's turn runs until the row ends it (or closes the connection: every later one then
# closes before it binds).
TURN_RUNS = [[metadata(thread_id="th-lines"), wait_query(), send(THINKING)],
             [sleep(0.2), close(1011, "internal error")]]
# Says the agent is restarting (a live message) and closes before any binding, on every connection.
RESTARTING_BEFORE_BINDING = [[send({"type": "agent_message", "message": "The agent is restarting, please wait."}),
                              close(1011, "internal error")]]

# The toolkit imports but makes no session on this console: the prompt shell reads with the plain
# line reader, and watches the terminal line by line while it holds.
NO_TOOLKIT_SESSION = """
import prompt_toolkit
class RefusedSession:
    def __init__(self, *args, **kwargs):
        raise RuntimeError("no session on this console")
prompt_toolkit.PromptSession = RefusedSession
"""


@dataclasses.dataclass
class Run:
    code: int
    out: str


def named(out):
    """The lines named as not sent, in the order shown."""
    return [line[len(NOT_SENT):].rstrip() for line in out.splitlines() if line.startswith(NOT_SENT)]


@dataclasses.dataclass
class Row:
    script: list
    run: Callable  # (agent, home) -> Run
    status: int
    words: str  # the ending's own words, shown before the lines are named
    lines: tuple  # the lines named, in order
    sent: tuple = ()  # the queries that went out
    last: str = ""  # the words the output ends with, after the lines named


def run_side_by_side(start_agent, tmp_path, rows):
    def play(name, row):
        home = pathlib.Path(own_home(tmp_path)["HOME"])
        agent = start_agent(row.script)
        run = row.run(agent, home)
        assert run.code == row.status, run.out
        assert row.words in run.out, run.out
        assert named(run.out) == list(row.lines), run.out
        if row.lines:
            assert run.out.find(row.words) < run.out.find(NOT_SENT), run.out
        assert run.out.rstrip("\n").endswith(row.last), run.out[-500:]
        assert [f["query"] for f in settled_frames(agent) if f.get("type") == "query"] == list(row.sent)

    side_by_side(play, rows, timeout=120)


# ------------------------------------------------------------------------ piped and one-shot runs

def home_env(home, patch=None):
    env = {"HOME": str(home), "USERPROFILE": str(home)}
    if patch:
        env.update(site_patch_env(home / "site", patch))
    return env


def piped(stdin, *extra, act=None, patch=None):
    """`orvelo` with `stdin` piped in (then closed); `act(proc, output, agent)` while it runs. The
    input is fed from a thread: more than a pipe holds waits there until the program reads it, or
    is cut off when it ends first."""
    def feed(proc):
        try:
            proc.stdin.write(stdin)
            proc.stdin.close()
        except BrokenPipeError:
            pass

    def run(agent, home):
        command = [*orvelo_command(home), "--url", agent.url, "--token", TOKEN, "--user-id", "u-lines", *extra]
        with running(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                     env=child_environment(home_env(home, patch))) as proc:
            output = ProcessOutput(proc)
            feeder = threading.Thread(target=feed, args=(proc,), daemon=True)
            feeder.start()
            if act:
                act(proc, output, agent)
            code, out, err = output.finish(timeout=90)
            feeder.join(30)
        assert "Traceback" not in err, err
        return Run(code, out)
    return run


def one_shot(*extra, act=None, patch=None):
    return piped("", "--query", "the query", "--thread-id", "th-lines", *extra, act=act, patch=patch)


def at_the_gate(stdin, *extra):
    return piped(stdin, "--thread-id", "th-lines", *extra)


def once_the_session_runs(then):
    """Acts once the session phase has begun (its connection's debug block is shown; the session
    starts without waiting for anything after it)."""
    def act(proc, output, agent):
        output.wait_for("[DEBUG][SESSION]")
        then(proc, output, agent)
    return act


def once_the_first_line_went_out(then):
    def act(proc, output, agent):
        agent.wait_frames(1, type="query")
        then(proc, output, agent)
    return act


def double_sigint(proc, output, agent):
    proc.send_signal(signal.SIGINT)
    output.wait_for("Press Ctrl+C again to exit.")
    proc.send_signal(signal.SIGINT)


def sigterm(proc, output, agent):
    proc.send_signal(signal.SIGTERM)


TWO = "first\nsecond\n"
THREE = "first\nsecond\nthird\n"
# Lines shown as given, whatever they hold: never read as markup, without the control characters
# and escape sequences that would act on the terminal, not cut however long, a last line without its end.
ODD = {"[bold]not bold[/bold] [link=x]y[/link]": "[bold]not bold[/bold] [link=x]y[/link]",
       "ends in a backslash \\": "ends in a backslash \\",
       "esc\x1b[31mred\x1b[0m bell\x07": "escred bell",
       "bidi \u202eevil\u202c x": "bidi evil x",
       "long " + "w" * 3000 + "   spaced   end": "long " + "w" * 3000 + "   spaced   end"}
LAST_WITHOUT_END = "no line end"
# A pipe's rest far past what is read of it: the lines within the bound are named, then one line
# says the rest was not read.
MANY = [f"line {i:05d}" for i in range(10000)]
WITHIN_THE_BOUND = tuple(MANY[:64 * 1024 // len("line 00000\n")])
NOT_READ = "Not read, nor sent: what standard input holds past its first 64 KiB."

PIPED_ROWS = {
    # The first line waits at the gate; the lines behind it are still in standard input, up to a leave.
    "budget, piped at the gate": Row(CLOSES_BEFORE_BINDING, at_the_gate(TWO + "/exit\nafter\n"), 1, CLOSED,
                                     ("first", "second")),
    "odd lines, piped at the gate": Row(CLOSES_BEFORE_BINDING,
                                        at_the_gate("first\n" + "\n".join(ODD) + "\n" + LAST_WITHOUT_END), 1, CLOSED,
                                        ("first", *ODD.values(), LAST_WITHOUT_END)),
    "replay breaks, piped at the gate": Row(BREAKS_IN_REPLAY, at_the_gate(TWO), 1, NOT_REPLAYED, ("first", "second")),
    "refused login, piped at the gate": Row(REFUSES_THE_RECONNECT, at_the_gate(TWO), 1, REFUSED, ("first", "second")),
    # The first line went out; the others wait in standard input while its turn runs.
    "double Ctrl+C, piped during a turn": Row(TURN_RUNS, piped(THREE, act=once_the_first_line_went_out(double_sigint)),
                                              0, DOUBLE_CTRL_C, ("second", "third"), sent=("first",)),
    "SIGTERM, piped during a turn": Row(TURN_RUNS, piped(THREE, act=once_the_first_line_went_out(sigterm)),
                                        SIGTERM_STATUS, "", ("second", "third"), sent=("first",)),
    "double Ctrl+C, thousands piped during a turn": Row(
        TURN_RUNS, piped("first\n" + "\n".join(MANY) + "\n", act=once_the_first_line_went_out(double_sigint)),
        0, DOUBLE_CTRL_C, WITHIN_THE_BOUND, sent=("first",), last=NOT_READ),
    # The one-shot's query waits at the gate from the start.
    "budget, one-shot": Row(CLOSES_BEFORE_BINDING, one_shot(), 1, CLOSED, ("the query",)),
    "replay breaks, one-shot": Row(BREAKS_IN_REPLAY, one_shot(), 1, NOT_REPLAYED, ("the query",)),
    "refused login, one-shot": Row(REFUSES_THE_RECONNECT, one_shot(), 1, REFUSED, ("the query",)),
    "time-out, one-shot": Row([[send({"type": "step_progress", "message": "no binding comes"})]],
                              one_shot("--timeout", "1"), 1, TIMED_OUT, ("the query",)),
    "failed task, one-shot": Row([[metadata(is_new=False)]], one_shot(patch=QUEUE_BREAKS_AFTER_BINDING), 1,
                                 FAILED_TASK, ("the query",)),
    "double Ctrl+C, one-shot": Row(KEEPS_REPLAYING, one_shot("--debug", act=once_the_session_runs(double_sigint)), 0,
                                   DOUBLE_CTRL_C, ("the query",)),
    "SIGTERM, one-shot": Row(KEEPS_REPLAYING, one_shot("--debug", act=once_the_session_runs(sigterm)),
                             SIGTERM_STATUS, "", ("the query",)),
    # A query that went out is not the session's to name: its cut turn is the failure.
    "cut turn, one-shot": Row([[metadata(), wait_query(), send(THINKING), close(1011, "internal error")]],
                              piped("", "--query", "the query"), 1, "Connection lost before the turn completed.", (),
                              sent=("the query",)),
}


@pytest.mark.skipif(sys.platform == "win32", reason="signals sent to a child")
def test_piped_lines_and_the_one_shot_query_given_up_are_named(start_agent, tmp_path):
    run_side_by_side(start_agent, tmp_path, PIPED_ROWS)


# ---------------------------------------------------------------------------------- on a terminal

def keys_left_to_the_terminal(shell, typed):
    shell.wait_until(lambda: shell.unread_keys() == len(typed.encode()), "the keys in the terminal")


def on_a_terminal(act, *extra, env=None, patch=None):
    """`orvelo` on a pseudo-terminal; `act(shell, agent)` brings it to its end."""
    def run(agent, home):
        environment = {**home_env(home, patch), **(env or {})}
        with PtyShell.start("--url", agent.url, "--token", TOKEN, "--user-id", "u-lines", *extra,
                            env=environment) as shell:
            act(shell, agent)
            code = shell.expect_exit(timeout=90)
        return Run(code, shell.screen)
    return run


PLAIN_READER = {"ORVELO_DISABLE_PROMPT_SHELL": "1"}


def during_a_turn(typed, ending, key_by_key=True):
    """Sends "first", types `typed` while its turn runs, then `ending(shell, agent)`."""
    def act(shell, agent):
        shell.expect_text("> ")
        shell.send_line("first")
        agent.wait_frames(1, type="query")
        shell.expect_text("LOOKING")
        if key_by_key:
            shell.type_and_wait_until_read(typed)  # held as the prompt line's keys
        else:
            shell.send(typed)
            keys_left_to_the_terminal(shell, typed)  # the terminal's line editing keeps them
        ending(shell, agent)
    return act


def typed_ctrl_c_twice(shell, agent):
    shell.send(keys.CTRL_C)
    shell.expect_text("Interrupt sent. Press Ctrl+C again to exit.")
    shell.send(keys.CTRL_C)


def terminated(shell, agent):
    os.kill(shell.child.pid, signal.SIGTERM)


def connection_lost(shell, agent):
    agent.close_now(code=1011, reason="internal error")


def while_replaying(typed, reader_prompt=False):
    """Types `typed` while the resumed thread's history keeps coming."""
    def act(shell, agent):
        shell.expect_text("OLD ANSWER")
        if reader_prompt:
            shell.expect_text("Ask Orvelo anything", since_start=True)
        else:  # the prompt line's keys: read key by key
            shell.wait_until(lambda: not shell.terminal_modes()[3] & termios.ICANON, "the terminal read key by key")
        shell.send(typed)
    return act


def typed_while_held(typed):
    def act(shell, agent):
        shell.expect_text("Orvelo Console")
        shell.type_and_wait_until_read(typed)  # taken by the terminal's watch while the session holds
    return act


R = keys.ENTER
TERMINAL_ROWS = {
    "double Ctrl+C, typed during a turn": Row(
        TURN_RUNS, on_a_terminal(during_a_turn("one" + R + "two" + R + "three", typed_ctrl_c_twice)), 0,
        DOUBLE_CTRL_C, ("one", "two"), sent=("first",)),
    "SIGTERM, typed during a turn": Row(
        TURN_RUNS, on_a_terminal(during_a_turn("one" + R + "two" + R, terminated)), SIGTERM_STATUS, "",
        ("one", "two"), sent=("first",)),
    "budget, typed during a turn": Row(
        TURN_RUNS, on_a_terminal(during_a_turn("one" + R + "two" + R, connection_lost)), 1, CLOSED,
        ("one", "two"), sent=("first",)),
    "SIGTERM, typed at the line reader during a turn": Row(
        TURN_RUNS, on_a_terminal(during_a_turn("one\ntwo\n", terminated, key_by_key=False), env=PLAIN_READER),
        SIGTERM_STATUS, "", ("one", "two"), sent=("first",)),
    "budget, typed at the line reader during a turn": Row(
        TURN_RUNS, on_a_terminal(during_a_turn("one\ntwo\n", connection_lost, key_by_key=False), env=PLAIN_READER),
        1, CLOSED, ("one", "two"), sent=("first",)),
    "/exit, typed while replaying": Row(
        KEEPS_REPLAYING,
        on_a_terminal(while_replaying("one" + R + "/exit" + R + "after" + R), "--thread-id", "th-lines"),
        0, "", ("one",)),
    "end of input, typed while replaying": Row(
        KEEPS_REPLAYING, on_a_terminal(while_replaying("one" + R + "two" + R + keys.CTRL_D), "--thread-id", "th-lines"),
        0, "", ("one", "two")),
    "/exit, typed at the line reader while replaying": Row(
        KEEPS_REPLAYING, on_a_terminal(while_replaying("one\n/exit\nafter\n", reader_prompt=True), "--thread-id",
                                       "th-lines", env=PLAIN_READER),
        0, "", ("one",)),
    # The line typed while held waits from its Enter on: a service that says something live on each
    # connection and closes it is given up on, however long the line has waited.
    "budget, typed while held without a toolkit session": Row(
        RESTARTING_BEFORE_BINDING, on_a_terminal(typed_while_held("held line\n"), "--thread-id", "th-lines",
                                                 patch=NO_TOOLKIT_SESSION),
        1, CLOSED, ("held line",)),
}


@pytest.mark.skipif(sys.platform != "linux", reason="pseudo-terminals, and the count of unread keys")
def test_lines_typed_and_given_up_on_a_terminal_are_named(start_agent, tmp_path):
    pytest.importorskip("pexpect")
    run_side_by_side(start_agent, tmp_path, TERMINAL_ROWS)

