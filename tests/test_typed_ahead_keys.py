"""Keys typed before the prompt line has the keyboard are the prompt line's keys.

While a resumed thread's history is replayed, while a lost connection is re-established and while a
turn runs, the prompt line is not shown; what is typed meanwhile reaches it as keys once it comes
back: it is edited, recalled and completed there as if typed at it, and Ctrl+D at an empty line ends
the session. No control or escape byte typed as a key is ever sent to the agent as text. With the
plain line reader, the terminal's own line editing hands over whole lines: a line holding such bytes
is not sent.
"""
import sys

import pytest

pytest.importorskip("pexpect")
if sys.platform == "win32":
    pytest.skip("pseudo-terminals need a POSIX system", allow_module_level=True)

from kit.agent_settle import settled_frames  # noqa: E402
import termios  # noqa: E402

from kit.pty_shell import PtyShell, keys  # noqa: E402
from kit.scripted_agent import complete, metadata, replies, send, stall  # noqa: E402

TOKEN = "token-typed-ahead-0123"
HISTORY = ({"type": "user_message", "message": "old query"}, {"type": "agent_message", "message": "OLD ANSWER"})
WORKING = {"type": "agent_message", "message": "WORKING"}
CTRL_A, CTRL_R, CTRL_W = "\x01", "\x12", "\x17"
PROMPT = "type / for commands"  # the prompt line's placeholder


def wait_until_keys_are_read(shell):
    # The program reads the terminal key by key (not through the terminal's line editing): what
    # is typed from now on reaches it as keys. Until then the terminal's line editing takes them.
    shell.wait_until(lambda: not shell.terminal_modes()[3] & termios.ICANON, "the terminal read key by key")


def queries(agent):
    return [f["query"] for f in agent.frames_of("query")]


def settled_or_now(agent, ended):
    if ended:
        settled_frames(agent)
    return agent


def no_key_bytes_went_out(agent):
    return not any(ord(ch) < 0x20 or 0x7f <= ord(ch) < 0xa0 for text in queries(agent) for ch in text)


class Phase:
    """Brings the session to a moment where the prompt line is held, lets keys be typed, ends it."""

    def __init__(self, start_agent, name):
        self.name = name
        args = ["--url", "", "--token", TOKEN, "--user-id", "u-keys"]
        if name == "replay":
            # The replay goes on until the test ends it; "earlier" cannot have been typed before.
            self.agent = start_agent([[metadata(is_new=False), send(*HISTORY), replies(send(WORKING))]])
            args += ["--thread-id", "th-keys"]
        elif name == "reconnect":
            # Lost during a turn: the prompt line waits for the reconnect (a loss at the prompt
            # line leaves it up).
            self.agent = start_agent([[metadata(thread_id="th-keys"), replies(send(WORKING))],
                                      [metadata(is_new=False), replies(send(WORKING))]])
        elif name == "reconnect at the prompt":
            # Lost once the turn has ended: the prompt line stays up and its lines wait for a
            # reconnect that never comes. Its handshake gets no answer, so nothing but the keys
            # typed ends the session within the row (a refused one would, once the attempts are
            # used up, however slowly a busy machine lets the keys be read).
            self.agent = start_agent([[metadata(thread_id="th-keys"), replies(send(WORKING), complete())],
                                      [stall()]])
        else:  # a turn
            self.agent = start_agent([[metadata(thread_id="th-keys"), replies(send(WORKING))]])
        args[1] = self.agent.url
        self.args = args
        self.earlier = [] if name == "replay" else ["earlier"]

    def hold(self, shell, key_by_key=True):
        if self.name == "replay":
            shell.expect_text("OLD ANSWER")
        else:
            shell.expect_text(PROMPT)
            shell.send_line("earlier")
            shell.expect_text("WORKING")
            if self.name == "reconnect at the prompt":
                self.agent.wait_frames(1, type="query")
                shell.expect_text(PROMPT)  # shown again after the turn
                self.agent.drop_now()
                shell.expect_text("Reconnecting (attempt 1/3)")
                return  # the prompt line has the keyboard
            if self.name == "reconnect":
                self.agent.drop_now()
                shell.expect_text("Reconnecting (attempt 1/3)")
        held_from = len(shell.screen)
        if key_by_key:
            wait_until_keys_are_read(shell)
            # ... while the prompt line is still held: what is typed now is typed ahead.
            assert PROMPT not in shell.screen[held_from:], shell.screen

    def release(self):
        # A replay ends at its "resume_complete"; a turn at its "complete" (after "DONE" is shown);
        # a reconnect by itself. A leave typed ahead may rightly have closed the connection already.
        if self.name == "replay":
            self.agent.send_unless_closed({"type": "resume_complete"})
        elif self.name == "turn":
            self.agent.send_unless_closed({"type": "agent_message", "message": "DONE"}, {"type": "complete"})


PHASES = ["replay", "reconnect", "turn"]


@pytest.mark.parametrize("phase", PHASES)
@pytest.mark.parametrize("typed, sent", [
    ("hello" + keys.LEFT + "X" + keys.ENTER, "hellXo"),
    ("hello" + CTRL_A + "X" + keys.ENTER, "Xhello"),
    ("hello" + keys.LEFT * 2 + keys.BACKSPACE + keys.RIGHT + "\x1bOD" + "!" + keys.ENTER, "he!lo"),
    ("/exot" + keys.LEFT + keys.BACKSPACE + "i" + keys.ENTER + "after" + keys.ENTER, None),  # "/exit"
    (keys.UP + keys.ENTER, "earlier"),  # recalled; nothing at all when nothing was typed before
    ("one" + keys.ENTER + "two" + keys.LEFT + "-" + keys.ENTER, "one|tw-o"),
    # Tab completes what the typing before it offered, as at a line already shown.
    ("/ex" + keys.TAB + keys.ENTER + "after" + keys.ENTER, None),
    # The Enter that ends a search is not the line's: the next one is, and the lines after it follow.
    (CTRL_R + "ear" + keys.ENTER + keys.ENTER + "one" + keys.ENTER, "earlier|one"),
    ("hello world" + CTRL_W + "X" + keys.ENTER, "hello X"),
    ("hello world" + "\x1bb" + "X" + "\x1bf" + "Y" + keys.ENTER, "hello XworldY"),
    ("hello" + "\x1b[1~" + "X" + "\x1bOF" + "Y" + keys.LEFT * 2 + "\x1b[3~" + keys.ENTER, "XhellY"),
    ("é中😀" + keys.LEFT + "x" + keys.ENTER, "é中x😀"),
], ids=["left", "ctrl_a", "backspace_and_application_arrow", "edited_exit", "up", "two_lines", "tab_completes",
        "ctrl_r_search", "ctrl_w", "alt_b_alt_f", "home_end_delete", "multibyte"])
def test_keys_typed_while_the_prompt_is_held_are_the_prompt_s(start_agent, phase, typed, sent):
    session = Phase(start_agent, phase)
    with PtyShell.start(*session.args) as shell:
        session.hold(shell)
        shell.send(typed)
        session.release()
        if sent is None:
            assert shell.expect_exit() == 0
            expected = session.earlier
        else:
            # Up (or a search) recalls "earlier"; with nothing typed before, nothing is recalled and
            # nothing is sent.
            typed_lines = [line for line in sent.split("|") if line != "earlier" or session.earlier]
            expected = session.earlier + typed_lines + ["last"]
            for count in range(len(session.earlier) + 1, len(expected) + 1):
                if count == len(expected):  # typed once every line typed ahead has gone out
                    shell.send_line("last")
                session.agent.wait_frames(count, type="query")
                session.agent.send_now({"type": "complete"})
    assert queries(settled_or_now(session.agent, sent is None)) == expected
    assert no_key_bytes_went_out(session.agent), queries(session.agent)


@pytest.mark.parametrize("phase", PHASES + ["reconnect at the prompt"])
@pytest.mark.parametrize("typed, held", [
    ("hel" + keys.BACKSPACE * 3 + keys.CTRL_D, []),
    # A leave in the same read as the line before it (keys pasted, or typed faster than read).
    ("hello" + keys.ENTER + keys.CTRL_D, ["hello"]),
    ("hello" + keys.ENTER + "/exit" + keys.ENTER, ["hello"]),
    ("one" + keys.ENTER + "two" + keys.ENTER + keys.CTRL_D, ["one", "two"]),
    ("hello" + keys.ENTER + "/quit" + keys.ENTER + "after" + keys.ENTER, ["hello"]),
], ids=["ctrl_d", "line_then_ctrl_d", "line_then_exit", "two_lines_then_ctrl_d", "line_then_quit_then_line"])
def test_a_leave_typed_while_the_prompt_is_held_ends_the_session(start_agent, phase, typed, held):
    # While the session holds, at once: each line held is named once as not sent. During a turn
    # the lines before the leave go out, one turn each, then the session ends (the turn's last
    # words are shown first).
    session = Phase(start_agent, phase)
    with PtyShell.start(*session.args) as shell:
        session.hold(shell)
        shell.send(typed)
        session.release()
        if phase == "turn":
            shell.expect_text("DONE")
            for count in range(2, len(held) + 2):
                session.agent.wait_frames(count, type="query")
                session.agent.send_now({"type": "complete"})
        assert shell.expect_exit() == 0
    if phase == "turn":
        assert queries(settled_or_now(session.agent, True)) == session.earlier + held
    else:
        assert queries(session.agent) == session.earlier
        for line in held:
            assert shell.screen.count(f"Not sent (the session ended while it was held): {line}\n") == 1, shell.screen


@pytest.mark.parametrize("presses", [1, 2])
def test_ctrl_c_typed_during_a_turn_still_interrupts_it(start_agent, presses):
    # A second press ends the program at once: the terminal is given back as the user had it.
    session = Phase(start_agent, "turn")
    with PtyShell.start(*session.args) as shell:
        before = shell.terminal_modes()
        session.hold(shell)
        shell.send("half typed" + keys.CTRL_C)
        shell.expect_text("Interrupt sent. Press Ctrl+C again to exit.")
        session.agent.wait_frames(1, type="interrupt")
        if presses == 2:
            shell.send(keys.CTRL_C)
            shell.expect_text("Exiting (double Ctrl+C)")
        else:
            session.release()
            shell.expect_text("DONE")
            shell.send_line("/exit")
        assert shell.expect_exit() == 0
    assert shell.modes_at_exit == before
    assert queries(session.agent) == ["earlier"]


@pytest.mark.parametrize("typed", [
    "hello" + keys.LEFT + "X",
    keys.UP,
    "hello" + CTRL_A + "X",
    "tab" + keys.TAB + "bed",
    "\x1b[200~pasted\x1b[201~",
])
@pytest.mark.parametrize("when", ["at the prompt", "while held"])
def test_the_plain_reader_sends_no_line_holding_keys_as_bytes(start_agent, typed, when):
    # The terminal's line editing takes no arrows: such a line is refused with one line, not sent.
    session = Phase(start_agent, "replay" if when == "while held" else "turn")
    with PtyShell.start(*session.args, env={"ORVELO_DISABLE_PROMPT_SHELL": "1"}) as shell:
        if when == "while held":
            session.hold(shell, key_by_key=False)
        else:
            shell.expect_text("> ")
        shell.send(typed + keys.ENTER + "plain" + keys.ENTER)
        if when == "while held":
            session.release()
        session.agent.wait_frames(1, type="query")
        shell.expect_text("Not sent: the line holds keys this prompt cannot edit with")
    assert queries(session.agent) == ["plain"]
