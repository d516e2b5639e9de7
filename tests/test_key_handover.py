"""The keyboard passes between the prompt line and what reads keys while it is away, never through
the terminal's own line editing.

As a turn or a replay ends, the prompt line comes back; as a line goes out, a turn begins. Keys
typed at any of those instants are the prompt line's keys: the terminal stays in the modes the keys
are read in all along. A Ctrl+C while the prompt line is away drops the line being typed, as it
does at the prompt line. No control character typed as a key ends up in a line.
"""
import os
import signal
import sys
import threading
import time

import pytest

pytest.importorskip("pexpect")
if sys.platform == "win32":
    pytest.skip("pseudo-terminals need a POSIX system", allow_module_level=True)

import termios  # noqa: E402

from kit.pty_shell import PtyShell, keys  # noqa: E402
from kit.scripted_agent import metadata, replies, send  # noqa: E402

TOKEN = "token-key-handover-0123"
HISTORY = ({"type": "user_message", "message": "old query"}, {"type": "agent_message", "message": "OLD ANSWER"})
WORKING = {"type": "agent_message", "message": "WORKING"}
CTRL_Q, CTRL_U, CTRL_W, CTRL_Z, CTRL_A = "\x11", "\x15", "\x17", "\x1a", "\x01"
PROMPT = "type / for commands"  # the prompt line's toolbar


def as_typed(text) -> bytes:
    """The bytes a terminal sends for `text`; a lone surrogate in it stands for a byte that is not UTF-8."""
    return text.encode("utf-8", "surrogateescape")


def send_typed(shell, text):
    os.write(shell.child.child_fd, as_typed(text))


class LineModeWatch:
    """Reads the terminal's modes on a thread of its own, as often as it can, while it runs:
    `line_mode` is each change of whether the terminal's own line editing is on, from the modes as
    the watch starts to those it ends with (the modes the program left, once it has ended).

    The thread runs at the lowest priority there is (SCHED_IDLE): it wakes thousands of times a
    second, and beside busy processes of its own scheduling group a watcher of ordinary priority
    keeps the program it watches from running at all. With a core to spare it still sees a mode
    that lasts a millisecond; on a machine with none it may miss one, never report one that was
    not there."""

    def __init__(self, shell):
        self.shell = shell
        self.line_mode = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _note(self, modes):
        on = bool(modes[3] & termios.ICANON)
        if not self.line_mode or self.line_mode[-1] != on:
            self.line_mode.append(on)

    def _watch(self):
        os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))  # 0: this thread alone
        while not self._stop.is_set():
            try:  # the terminal's descriptor as it is now: -1 once the shell has closed it
                self._note(termios.tcgetattr(self.shell.child.child_fd))
            except termios.error:  # the terminal is closed: the program has ended
                return
            time.sleep(0.0002)

    def __enter__(self):
        self._note(self.shell.terminal_modes())
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        if exc[0] is not None:  # the row failed already
            return
        ended = self.shell.modes_at_exit
        self._note(ended if ended is not None else self.shell.terminal_modes())


def queries(agent):
    return [f["query"] for f in agent.frames_of("query")]


class Wait:
    """A session brought to a wait (a replay, or a turn after the line "earlier") whose end the test
    sends."""

    def __init__(self, start_agent, name):
        self.name = name
        args = ["--token", TOKEN, "--user-id", "u-handover"]
        if name == "replay":
            self.agent = start_agent([[metadata(is_new=False), send(*HISTORY), replies(send(WORKING))]])
            args += ["--thread-id", "th-handover"]
        else:
            self.agent = start_agent([[metadata(thread_id="th-handover"), replies(send(WORKING))]])
        self.args = ["--url", self.agent.url, *args]
        self.earlier = ["earlier"] if name == "turn" else []

    def reach(self, shell):
        """Brings the session to its wait; a mode watch started here sees the line go out too."""
        if self.name == "replay":
            shell.expect_text("OLD ANSWER")
            shell.wait_until(lambda: not shell.terminal_modes()[3] & termios.ICANON, "the terminal read as typed")
        else:
            shell.expect_text(PROMPT)

    def begin(self, shell):
        if self.name == "turn":
            shell.send_line("earlier")
            shell.expect_text("WORKING")

    def end(self):
        if self.name == "replay":
            self.agent.send_now({"type": "resume_complete"})
        else:
            self.agent.send_now({"type": "agent_message", "message": "DONE"}, {"type": "complete"})


WAITS = ["turn", "replay"]


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("during, at_the_end, sent", [
    ("", "hello" + keys.LEFT * 2 + keys.BACKSPACE + keys.RIGHT + "!" + keys.ENTER, "hel!o"),
    ("hellp", keys.BACKSPACE + "o" + keys.ENTER, "hello"),
    ("one two", CTRL_W + "three" + keys.ENTER, "one three"),
    ("junk", CTRL_U + "hello" + keys.ENTER, "hello"),
    ("", keys.CTRL_D, None),  # the end of input: the session ends
], ids=["edited", "backspace", "ctrl_w", "ctrl_u", "ctrl_d"])
def test_keys_typed_as_a_wait_ends_are_the_prompt_line_s(start_agent, wait, during, at_the_end, sent):
    session = Wait(start_agent, wait)
    with PtyShell.start(*session.args) as shell:
        session.reach(shell)
        with LineModeWatch(shell) as modes:
            session.begin(shell)
            if during:
                shell.type_and_wait_until_read(during)
            session.end()
            shell.send(at_the_end)  # at once: while the wait ends and the prompt line comes back
            if sent is None:
                assert shell.expect_exit() == 0
            else:
                session.agent.wait_frames(len(session.earlier) + 1, type="query")
                shell.expect_text("WORKING")  # the line's own turn: the keyboard is read for it again
    # The line modes come back once, as the program ends, and never before.
    assert modes.line_mode == ([False, True] if sent is None else [False])
    assert queries(session.agent) == session.earlier + ([sent] if sent else [])


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("typed, sent", [
    ("drop table", ["hello"]),
    # Only the line being typed: a line ended before the press still goes out.
    ("one" + keys.ENTER + "drop table", ["one", "hello"]),
], ids=["open_line", "ended_line_stays"])
def test_ctrl_c_while_the_prompt_line_is_away_drops_the_line_being_typed(start_agent, wait, typed, sent):
    session = Wait(start_agent, wait)
    notice = "Interrupt sent." if wait == "turn" else "No active turn to interrupt."
    with PtyShell.start(*session.args) as shell:
        session.reach(shell)
        session.begin(shell)
        shell.type_and_wait_until_read(typed)
        shell.send(keys.CTRL_C)
        shell.expect_text(notice)
        shell.send_line("hello")
        session.end()
        for count in range(len(session.earlier) + 1, len(session.earlier) + len(sent) + 1):
            session.agent.wait_frames(count, type="query")
            session.agent.send_now({"type": "complete"})
    assert queries(session.agent) == session.earlier + sent


def test_a_session_stopped_and_continued_during_a_turn_reads_keys_as_typed_again(start_agent):
    # Its shell gives the terminal the line modes while the job is stopped (Ctrl+Z, then fg).
    session = Wait(start_agent, "turn")
    with PtyShell.start(*session.args) as shell:
        session.reach(shell)
        session.begin(shell)
        os.kill(shell.child.pid, signal.SIGSTOP)
        modes = shell.terminal_modes()
        modes[3] |= termios.ICANON | termios.ECHO
        termios.tcsetattr(shell.child.child_fd, termios.TCSANOW, modes)
        os.kill(shell.child.pid, signal.SIGCONT)
        shell.wait_until(lambda: not shell.terminal_modes()[3] & (termios.ICANON | termios.ECHO),
                         "the keys read as typed again")
        shell.type_and_wait_until_read("hello" + keys.LEFT + "X" + keys.ENTER)
        session.end()
        session.agent.wait_frames(2, type="query")
    assert queries(session.agent) == ["earlier", "hellXo"]


@pytest.mark.parametrize("when", ["at the prompt line", "during a turn"])
@pytest.mark.parametrize("typed, sent", [
    # Ctrl+Z suspends (here a pseudo-terminal's orphaned job stays running): nothing enters the line.
    (CTRL_Z + "hello", "hello"),
    ("a" + CTRL_Q + CTRL_A + "b", "ab"),  # a quoted insert
    ("\x1b[200~x\x07y\x1b[31mz\x1b[201~", "xyz"),  # a paste: the bell and the colour sequence left out
    ("\x1b[200~x\ty\x1b[201~", "x\ty"),  # a tab pasted is text
    ("\x1b[200~x\x7fy\x1b[201~", "xy"),  # DEL pasted is a control character too
    ("\x1b[200~a\r\nb\u200fc\x1b[201~", "a\nb\u200fc"),  # a line break and a bidirectional mark are text
    # A byte that is not UTF-8 shows as U+FFFD: the line still goes out, with the rest kept.
    ("\x1b[200~x\udcffy\x1b[201~", "x\ufffdy"),
], ids=["ctrl_z", "quoted_insert", "paste_with_controls", "paste_with_tab", "paste_with_del", "paste_crlf_bidi",
        "paste_not_utf8"])
def test_no_control_character_typed_enters_a_line(start_agent, when, typed, sent):
    session = Wait(start_agent, "turn")
    before = session.earlier if when == "during a turn" else []
    with PtyShell.start(*session.args) as shell:
        session.reach(shell)
        if before:
            session.begin(shell)
            shell.type_and_wait_until_read(typed + keys.ENTER)
            session.end()
        else:
            send_typed(shell, typed + keys.ENTER)
        session.agent.wait_frames(len(before) + 1, type="query")
    assert queries(session.agent) == before + [sent]


def test_the_toolkit_still_keeps_the_table_of_its_terminal_readers():
    # The prompt line pauses the toolkit's own reader while it feeds it keys held earlier, through
    # this table, which is not a public name: a toolkit without it would let keys typed meanwhile
    # come between the held ones.
    import asyncio

    from prompt_toolkit.input import create_pipe_input
    from prompt_toolkit.input import vt100

    def on_input():
        pass

    async def attached_reader():
        with create_pipe_input() as pipe, pipe.attach(on_input):
            return vt100._current_callbacks.get((asyncio.get_running_loop(), pipe.fileno()))

    assert asyncio.run(attached_reader()) is on_input
