"""The interactive UI end to end: the installed `orvelo` in a pseudo-terminal (and once with piped
standard input) against the scripted agent: completion and toolbar, questions answered in the form
and on line prompts, and the saved-session picker behind "/resume"."""
import sys

import pytest

pytest.importorskip("pexpect")
if sys.platform == "win32":
    pytest.skip("pseudo-terminals need a POSIX system", allow_module_level=True)

from kit.agent_settle import settled_frames  # noqa: E402
from kit.own_sessions import listed_sessions  # noqa: E402
from kit.pty_shell import WAIT, PtyShell, keys  # noqa: E402
from kit.scripted_agent import complete, hold, metadata, reject, replies, send, wait_frame  # noqa: E402
from kit.session_picker import resume_by_search  # noqa: E402

TOKEN = "token-0123456789abcdef"


def shell_for(agent, *extra, env=None):
    return PtyShell.start("--url", agent.url, "--token", TOKEN, "--user-id", "u1", *extra, env=env)


def ask(message_id, questions, type_="ask_message"):
    return {"type": type_, "status": "called", "message_id": message_id, "questions": questions}


QUESTIONS = [
    {"question": "Which market?", "options": [{"label": "US"}, {"label": "EU"}, {"label": "JP"}]},
    {"question": "Budget note?"},
]


def answering_agent(start_agent, message):
    return start_agent([[metadata(thread_id="thread-e2e-0001"),
                         replies(send(message), wait_frame("ask_message"), complete())]])


def test_completion_toolbar_and_local_commands(start_agent, tmp_path):
    agent = start_agent([[metadata(thread_id="thread-e2e-0001"), hold()]])
    (tmp_path / "work" / "notes.txt").write_text("n", encoding="utf-8")
    # The toolkit draws its bottom toolbar only when it may ask where the cursor is.
    with shell_for(agent, env={"ORVELO_ENABLE_PROMPT_CPR": "1"}) as shell:
        # the thread shown is the one asked for or, once bound, the agent's; either is shortened
        shell.expect_text("language - | thread ")
        shell.expect_text(" | type / for commands | /new fresh session")
        shell.send("/he")
        shell.expect_text("show available commands")
        shell.send(keys.TAB + keys.ENTER)
        shell.expect_text("Commands")
        # Tab after an argument leaves the typed path alone
        shell.send("/attach notes.txt" + keys.TAB + keys.ENTER)
        shell.expect_text("attachments 1 queued | type / for commands")
        shell.send_line("/attachments")
        shell.expect_text("notes.txt")
        shell.send_line("/exit")
        assert shell.expect_exit() == 0
        assert shell.cursor_requests > 0
    assert [f for f in settled_frames(agent) if f.get("type") == "query"] == []


def test_question_answered_in_the_form(start_agent):
    agent = answering_agent(start_agent, ask("m-form", QUESTIONS))
    with shell_for(agent) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("plan my campaign")
        shell.expect_text("Need input · m-form")
        shell.send(keys.DOWN + keys.ENTER)
        shell.expect_text("Free-form answer required")
        shell.send("keep it lean" + keys.ENTER)
        (frame,) = agent.wait_frames(1, type="ask_message", timeout=WAIT)
        shell.expect_text("type / for commands")
        shell.send_line("/exit")
        assert shell.expect_exit() == 0
        assert shell.cursor_requests == 0  # by default the toolkit never asks where the cursor is
    assert frame == {"type": "ask_message", "message_id": "m-form",
                     "answers": {"Which market?": "EU", "Budget note?": "keep it lean"}}


def test_question_answered_on_line_prompts(start_agent):
    # Without colour the form is not offered; an alias type is still answered as "ask_message".
    agent = answering_agent(start_agent, ask("m-line", QUESTIONS, type_="ask_user_input"))
    with shell_for(agent, env={"NO_COLOR": "1", "ORVELO_ENABLE_PROMPT_SHELL": "1"}) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("plan my campaign")
        shell.expect_text("Agent asked for input id=m-line")
        shell.expect_text("Your answer (1):")
        shell.send_line("3")
        shell.expect_text("Budget note?")
        shell.send_line("keep it lean")
        (frame,) = agent.wait_frames(1, type="ask_message", timeout=WAIT)
        shell.expect_text("type / for commands")
        shell.send_line("/exit")
        assert shell.expect_exit() == 0
    assert frame == {"type": "ask_message", "message_id": "m-line",
                     "answers": {"Which market?": "JP", "Budget note?": "keep it lean"}}


def test_resume_picker_form(start_agent):
    agent = start_agent([[metadata(), hold()]])
    shelf = listed_sessions(agent, "t-new", "t-mid", "t-old")
    with shell_for(agent, env={"ORVELO_THREAD_SHELF": shelf}) as shell:
        shell.expect_text("type / for commands")
        resume_by_search(shell, agent, "MID", "MID")
        shell.expect_text("type / for commands")
        shell.send_line("/exit")
        assert shell.expect_exit() == 0
    assert agent.connections[1].params["thread_id"] == "t-mid"


def test_resume_numbered_list_from_piped_input(start_agent, orvelo):
    agent = start_agent([[metadata(), hold()]])
    # Stored ahead of the running session (which is recorded once bound), so the numbers stay put.
    shelf = listed_sessions(agent, "t-new", "t-mid", "t-old", year=2099)
    result = orvelo("--url", agent.url, "--token", TOKEN, "--user-id", "u1",
                    env={"ORVELO_THREAD_SHELF": shelf, "ORVELO_OAUTH_BASE_URL": "http://127.0.0.1:9/"},
                    stdin="/resume\n3\n/exit\n")
    assert result.returncode == 0, result
    assert "Resume a previous session" in result.stdout
    assert "  3. t-old" in result.stdout
    assert agent.connections[-1].params["thread_id"] == "t-old"


@pytest.mark.parametrize("prompt_shell", ["automatic", "asked for"])
def test_a_dumb_terminal_gets_no_escape_sequence(start_agent, prompt_shell):
    # Banner, prompt, a question on line prompts, the numbered session list and a resume: text only.
    answer = {"type": "agent_message", "message": "Campaign planned."}
    agent = start_agent([[metadata(thread_id="thread-e2e-0001"),
                          replies(send(ask("m-dumb", QUESTIONS)), wait_frame("ask_message"), send(answer),
                                  complete())],
                         [metadata(thread_id="t-old"), hold()]])
    env = {"TERM": "dumb", "ORVELO_THREAD_SHELF": listed_sessions(agent, "t-new", "t-old", year=2099)}
    if prompt_shell == "asked for":
        env["ORVELO_ENABLE_PROMPT_SHELL"] = "1"
    with shell_for(agent, env=env) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("plan my campaign")
        shell.expect_text("Your answer (1):")
        shell.send_line("2")
        shell.expect_text("Budget note?")
        shell.send_line("keep it lean")
        shell.expect_text("Campaign planned.")
        shell.expect_text("type / for commands")
        shell.send_line("/resume")
        shell.expect_text("  2. t-old")
        shell.send_line("2")
        agent.wait_connections(2, timeout=WAIT)
        shell.expect_text("type / for commands")
        shell.send_line("/exit")
        assert shell.expect_exit() == 0
    assert agent.frames_of("ask_message")[0]["answers"] == {"Which market?": "EU", "Budget note?": "keep it lean"}
    assert "\x1b" not in shell.raw, shell.raw[:400]


def test_ctrl_c_at_a_question_line_prompt_interrupts_the_turn(start_agent):
    # The line prompt blocks the loop's thread: the press must still count at once, not after a reply.
    agent = start_agent([[metadata(thread_id="thread-e2e-0001"),
                          replies(send(ask("m-stop", QUESTIONS)), wait_frame("interrupt"),
                                  send({"type": "agent_message", "message": "stopped here"}), complete())]])
    with shell_for(agent, env={"NO_COLOR": "1", "ORVELO_ENABLE_PROMPT_SHELL": "1"}) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("plan my campaign")
        shell.expect_text("Your answer (1):")
        shell.send(keys.CTRL_C)
        shell.expect_text("Interrupt sent. Press Ctrl+C again to exit.")
        shell.expect_text("stopped here")
        shell.expect_text("type / for commands")
        shell.send_line("/exit")
        assert shell.expect_exit() == 0
    assert [f["type"] for f in settled_frames(agent)] == ["query", "interrupt", "terminate"]


def test_ctrl_c_at_the_numbered_session_list_returns_to_the_prompt(start_agent):
    agent = start_agent([[metadata(), hold()]])
    shelf = listed_sessions(agent, "t-new", "t-old")
    with shell_for(agent, env={"ORVELO_THREAD_SHELF": shelf, "NO_COLOR": "1",
                               "ORVELO_ENABLE_PROMPT_SHELL": "1"}) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("/resume")
        shell.expect_text("Resume session (1):")
        shell.send(keys.CTRL_C)
        shell.expect_text("No active turn to interrupt. Press Ctrl+C again to exit.")
        shell.expect_text("type / for commands")
        shell.send_line("/exit")
        assert shell.expect_exit() == 0
    assert len(agent.connections) == 1  # nothing resumed


def test_output_while_the_prompt_waits_keeps_its_colours(start_agent):
    # A loss at the idle prompt is reported above the prompt line; the console's colour sequences
    # must reach the terminal as such, not as "?[33m" litter.
    agent = start_agent([[metadata(thread_id="thread-e2e-0001"), hold()], [metadata(is_new=False), hold()]])
    with shell_for(agent) as shell:
        shell.expect_text("type / for commands")
        agent.drop_now()
        shell.expect_text("Reconnecting (attempt 1/3)")
        agent.wait_connections(2, timeout=WAIT)
        shell.send_line("/exit")
        assert shell.expect_exit() == 0
        assert "?[" not in shell.screen


def test_shell_reads_on_after_a_resume_whose_reconnect_fails(start_agent):
    # The failed reconnect costs one red line; the prompt held for its history must come back.
    agent = start_agent([[metadata(thread_id="thread-e2e-0001"), hold()], [reject(500, "down")]])
    with shell_for(agent) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("/resume t-elsewhere")
        shell.expect_text("command failed:")
        agent.script = [[metadata(), replies(send({"type": "agent_message", "message": "back again"}), complete())]]
        shell.send_line("/new")
        shell.expect_text("started fresh session")
        shell.send_line("hello")
        shell.expect_text("back again")
        shell.send_line("/exit")
        assert shell.expect_exit() == 0



def test_prompt_comes_back_after_new_when_the_service_never_binds(start_agent):
    # The fresh connection sends neither a binding nor "resume_complete": the held line opens by
    # itself, and end of input at it ends the session.
    agent = start_agent([[metadata(thread_id="thread-e2e-0001"), hold()], [hold()]])
    with shell_for(agent) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("/new")
        shell.expect_text("started fresh session")
        shell.expect_text("type / for commands")
        shell.send(keys.CTRL_D)
        assert shell.expect_exit() == 0
    assert len(agent.connections) == 2 and agent.wait_closed(1).frames == [{"type": "terminate"}]


def test_query_with_no_connection_left_ends_with_the_endpoint_error(start_agent):
    agent = start_agent([[metadata(thread_id="thread-e2e-0001"), hold()], [reject(500, "down")]])
    with shell_for(agent) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("/resume t-elsewhere")
        shell.expect_text("command failed:")
        shell.send_line("anyone there?")
        shell.expect_text("Failed to reach the websocket endpoint.")
        assert shell.expect_exit() == 1
        assert "Check the CLI arguments" not in shell.screen
    assert [f for f in settled_frames(agent) if f.get("type") == "query"] == []
