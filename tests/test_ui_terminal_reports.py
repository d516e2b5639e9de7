"""Terminal reports at the toolkit's prompt line, question form and session picker, on a pty: a colour
sequence written or pasted into the line, and mouse, cursor-position, focus and paste-marker reports,
well formed, malformed or cut short. None prints a traceback, the line keeps its other characters and
Enter still ends it; an error that still escapes a key handler is one line and the prompt reads on."""
import sys

import pytest

pytest.importorskip("pexpect")
if sys.platform == "win32":
    pytest.skip("pseudo-terminals need a POSIX system", allow_module_level=True)

from kit.own_sessions import listed_sessions  # noqa: E402
from kit.pty_shell import WAIT, PtyShell, keys  # noqa: E402
from kit.scripted_agent import complete, hold, metadata, replies, send, wait_frame  # noqa: E402
from kit.session_picker import resume_by_search  # noqa: E402
from kit.site_patch import site_patch_env  # noqa: E402

TOKEN = "token-0123456789abcdef"
PASTE_START, PASTE_END = "\x1b[200~", "\x1b[201~"
NO_TRACE = ("Traceback", "Unhandled exception", "Press ENTER")

# (what reaches the terminal between "A " and "red", the line typed, the line pasted). Typed, the
# toolkit's parser takes a CSI ending in m/M for a mouse report and ESC [ r ; c R for a cursor position;
# the program asked for neither, so both are dropped whole. What it takes for no report loses only its
# ESC. Pasted, the paste's own filter drops every escape sequence by its grammar.
REPORTS = [
    ("\x1b[31m", "A red", "A red"),  # a colour, read as a mouse report of one field
    ("\x1b[0m", "A red", "A red"),
    ("\x1b[1;31;40m", "A red", "A red"),  # three fields: a well-formed urxvt report, a click somewhere
    ("\x1b[38;5;196m", "A red", "A red"),
    ("\x1b[<0;3;1M", "A red", "A red"),  # an SGR mouse report, well formed
    ("\x1b[<99;1;1M", "A red", "A red"),  # an SGR report of an unknown button
    ("\x1b[<1;2M", "A red", "A red"),  # an SGR report short of a field
    ("\x1b[32;5M", "A red", "A red"),  # a urxvt report short of a field
    ("\x1b[M\x01\x02\x03", "A red", "A red"),  # an X10 report of an unknown button
    ("\x1b[M !!", "A red", "A  !!red"),  # an X10 report, well formed
    ("\x1b[5;1R", "A red", "A red"),  # a cursor position nobody asked for
    ("\x1b[<1;2", "A [<1;2red", "A ed"),  # an SGR report cut short: "r" ends it as a CSI in a paste
    ("\x1b[5R", "A [5Rred", "A red"),  # a cursor position short of its column
    ("\x1b[m", "A [mred", "A red"),  # a colour reset without a parameter: no report's shape
    ("\x1b[I", "A [Ired", "A red"),  # focus in
    ("\x1b[O", "A [Ored", "A red"),  # focus out
    ("\x1b[200", "A [200red", "A ed"),  # a paste start cut short: "r" ends it as a CSI in a paste
    # A paste end with no start; in a paste it ends the paste early, the rest is typed after it.
    ("\x1b[201~", "A [201~red", "A red[201~"),
]


def shell_for(agent, env=None):
    return PtyShell.start("--url", agent.url, "--token", TOKEN, "--user-id", "u1", env=env)


def pasted(text):
    return PASTE_START + text + PASTE_END


def assert_no_traceback(shell):
    assert not [mark for mark in NO_TRACE if mark in shell.screen], shell.screen


def leave(shell):
    """Ends the session with "/exit" once the prompt line is back: a clean end, no traceback."""
    shell.expect_text("type / for commands")
    shell.send_line("/exit")
    assert shell.expect_exit() == 0
    assert_no_traceback(shell)


def run_lines(start_agent, writes, env=None):
    """Writes each entry at the prompt, one write each, Enter at its end, then ends the session; the
    query texts the agent received, in order."""
    agent = start_agent([[metadata(thread_id="th-reports"), replies(complete())]])
    with shell_for(agent, env) as shell:
        for n, write in enumerate(writes, start=1):
            shell.expect_text("type / for commands")
            shell.send(write + keys.ENTER)
            agent.wait_frames(n, type="query", timeout=WAIT)
        leave(shell)
    return [frame["query"] for frame in agent.frames_of("query")]


@pytest.mark.parametrize("how", ["typed", "pasted"])
def test_reports_in_a_line_are_dropped_and_the_line_goes_out(start_agent, how):
    writes = ["A " + report + "red" for report, _, _ in REPORTS]
    if how == "pasted":
        writes = [pasted(write) for write in writes]
    expected = [typed if how == "typed" else in_paste for _, typed, in_paste in REPORTS]
    assert run_lines(start_agent, writes) == expected


@pytest.mark.parametrize("middle", [
    "X\x1b[31m",  # a colour typed, read as a mouse report
    "X\x1b[5;1R",  # a cursor position
    pasted("X\x07"),  # a control character pasted
    pasted("X\x1b[31m\x1b[5;1R"),  # escape sequences pasted
])
def test_the_cursor_stays_right_after_what_was_put_in_mid_line(start_agent, middle):
    # "ab", the cursor back between a and b, the keys, then "c": the cursor after the kept "X".
    assert run_lines(start_agent, ["ab" + keys.LEFT + middle + "c"]) == ["aXcb"]


def test_reports_still_drop_when_the_prompt_asks_for_cursor_positions(start_agent):
    # With cursor-position requests on, the toolkit reads the terminal's answers itself; a mouse
    # report is still one nobody asked for.
    env = {"ORVELO_ENABLE_PROMPT_CPR": "1"}
    assert run_lines(start_agent, ["A \x1b[31mred", "B \x1b[<1;2Mblue"], env=env) == ["A red", "B blue"]


def test_a_report_typed_while_a_replay_holds_the_prompt_leaves_the_line_readable(start_agent):
    # Keys typed while the prompt line is away are followed as its editor will take them: with the
    # report dropped, the held line reads "/exit", which ends the session at once.
    import termios

    history = ({"type": "user_message", "message": "old query"}, {"type": "agent_message", "message": "OLD ANSWER"})
    agent = start_agent([[metadata(is_new=False), send(*history), replies(complete())]])
    with PtyShell.start("--url", agent.url, "--token", TOKEN, "--user-id", "u1", "--thread-id", "th-old") as shell:
        shell.expect_text("OLD ANSWER")
        shell.wait_until(lambda: not shell.terminal_modes()[3] & termios.ICANON, "the terminal read as typed")
        shell.send("/ex\x1b[31mit" + keys.ENTER)
        assert shell.expect_exit() == 0
        assert_no_traceback(shell)
        assert "type / for commands" not in shell.screen  # it ended before the replay let the prompt line up
    assert agent.frames_of("query") == []


def raising_patch(module, owner, method, params, when, error):
    """Start-up patch: `module.owner.method(self, params, ...)` raises RuntimeError(`error`) while the
    expression `when` holds of its arguments, and works as before otherwise."""
    return (f"import {module} as m\n"
            f"_original = m.{owner}.{method}\n"
            f"def {method}(self, {params}, *args, **kwargs):\n"
            f"    if {when}:\n"
            f"        raise RuntimeError({error!r})\n"
            f"    return _original(self, {params}, *args, **kwargs)\n"
            f"m.{owner}.{method} = {method}\n")


def shell_with_patch(start_agent, tmp_path, patch):
    agent = start_agent([[metadata(thread_id="th-reports"), replies(complete())]])
    return agent, shell_for(agent, site_patch_env(tmp_path / "site", patch))


# A key whose handler fails: the self-insert of "§" raises an error of two lines.
FAILING_KEY = raising_patch("prompt_toolkit.buffer", "Buffer", "insert_text", "data", "data == '\\u00a7'",
                            "boom\nsecond line")


def test_a_failing_key_handler_is_one_line_and_the_prompt_reads_on(start_agent, tmp_path):
    agent, shell = shell_with_patch(start_agent, tmp_path, FAILING_KEY)
    with shell:
        shell.expect_text("type / for commands")
        shell.send("ab\u00a7")
        shell.expect_text("orvelo: ignored an error at the prompt: RuntimeError: boom second line")
        shell.send("cd" + keys.ENTER)
        agent.wait_frames(1, type="query", timeout=WAIT)
        leave(shell)
    assert [frame["query"] for frame in agent.frames_of("query")] == ["abcd"]


# The prompt line fails to draw while "§" is in it: after the error's line it cannot draw again.
FAILING_DRAW = raising_patch("prompt_toolkit.renderer", "Renderer", "render", "app, layout",
                             "'\\u00a7' in app.current_buffer.text", "draw failed")


def test_a_prompt_that_cannot_draw_again_ends_the_run_with_its_error(start_agent, tmp_path):
    # Set aside for the error's line and failing to come back, the prompt would go round that for
    # ever: the failure ends it, and the run ends as at any error it did not expect.
    agent, shell = shell_with_patch(start_agent, tmp_path, FAILING_DRAW)
    with shell:
        shell.expect_text("type / for commands")
        shell.send("ab\u00a7")
        shell.expect_text("RuntimeError: draw failed")
        shell.expect_text("CLI invocation failed.")
        assert shell.expect_exit() != 0
        assert_no_traceback(shell)
    assert agent.frames_of("query") == []


# Reports of every kind in one write, typed into the question form and the picker's search.
MIXED = "\x1b[31m\x1b[<99;1;1M\x1b[M\x01\x02\x03\x1b[5;1R\x1b[1;31;40m"
# One question, answered in the form, before the turn completes.
ASKS = replies(send({"type": "ask_message", "status": "called", "message_id": "m-form",
                     "questions": [{"question": "Budget note?"}]}), wait_frame("ask_message"), complete())


@pytest.mark.parametrize("how", ["typed", "pasted"])
def test_reports_in_the_question_form_are_dropped(start_agent, how):
    agent = start_agent([[metadata(thread_id="th-reports"), ASKS]])
    with shell_for(agent) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("plan")
        shell.expect_text("Need input · m-form")
        shell.send("lean" + (MIXED if how == "typed" else pasted(MIXED)) + keys.ENTER)
        (frame,) = agent.wait_frames(1, type="ask_message", timeout=WAIT)
        leave(shell)
    assert frame["answers"] == {"Budget note?": "lean"}


def test_reports_in_the_picker_search_are_dropped(start_agent):
    agent = start_agent([[metadata(), hold()]])
    with shell_for(agent, env={"ORVELO_THREAD_SHELF": listed_sessions(agent, "t-new", "t-mid", "t-old")}) as shell:
        shell.expect_text("type / for commands")
        resume_by_search(shell, agent, "M" + MIXED + "ID", "MID")
        leave(shell)
    assert agent.connections[1].params["thread_id"] == "t-mid"


# A paste whose end never comes (a terminal cut off mid-paste, a paste start typed by hand): the
# toolkit would hold every key after it, Enter and Ctrl+D included, and the user could not leave.
# The paste ends when the input goes quiet; what follows is typed.
def test_a_paste_whose_end_never_comes_ends_when_the_input_goes_quiet(start_agent):
    agent = start_agent([[metadata(thread_id="th-reports"), replies(complete())]])
    with shell_for(agent) as shell:
        shell.expect_text("type / for commands")
        shell.send(PASTE_START + "held")
        shell.expect_text("held")
        shell.send(" on" + keys.ENTER)
        agent.wait_frames(1, type="query", timeout=WAIT)
        shell.expect_text("type / for commands")
        shell.send(PASTE_START + "zq")
        shell.expect_text("zq")
        shell.send(keys.BACKSPACE * 2 + keys.CTRL_D)
        assert shell.expect_exit() == 0
        assert_no_traceback(shell)
    assert [frame["query"] for frame in agent.frames_of("query")] == ["held on"]


def test_a_paste_whose_end_never_comes_ends_in_the_form_and_the_picker(start_agent):
    agent = start_agent([[metadata(thread_id="th-reports"), ASKS], [metadata(), hold()]])
    with shell_for(agent, env={"ORVELO_THREAD_SHELF": listed_sessions(agent, "t-new", "t-mid", "t-old")}) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("plan")
        shell.expect_text("Need input · m-form")
        shell.send(PASTE_START + "lean")
        shell.expect_text("lean")
        shell.send(keys.ENTER)
        (frame,) = agent.wait_frames(1, type="ask_message", timeout=WAIT)
        shell.expect_text("type / for commands")
        resume_by_search(shell, agent, PASTE_START + "MID", "MID")
        leave(shell)
    assert frame["answers"] == {"Budget note?": "lean"}
    assert agent.connections[1].params["thread_id"] == "t-mid"
