"""End to end through the `orvelo` command (plain output, instant-messaging profile): the answer
of every turn reaches the output however the turn ends, exactly as the service sent it."""
import pytest

from kit.scripted_agent import metadata, replies, send


@pytest.fixture
def piped_session(orvelo, user_service_env):
    token, _ = user_service_env.issue_tokens("u-render")

    def go(agent, stdin):
        return orvelo("--url", agent.url, "--token", token, "--user-id", "u-render", stdin=stdin, timeout=40)
    return go


def answer(text):
    return {"type": "agent_message", "message": text}


def test_answers_of_turns_ended_by_idle_state_are_shown(piped_session, start_agent):
    reply = send(lambda conn: answer(f"answer to {conn.last_query['query']}"),
                 {"type": "turn_state", "state": "IDLE"})
    agent = start_agent([[metadata(thread_id="t-idle"), replies(reply)]])
    result = piped_session(agent, "one\ntwo\n/exit\n")
    assert result.returncode == 0, result
    out = result.stdout
    assert "answer to one\n" in out and "answer to two\n" in out
    assert out.index("answer to one") < out.index("answer to two")


def test_service_text_reaches_the_output_as_typed(piped_session, start_agent):
    typed = "[/x] [b]bold[/b] :memo: [true, null] \\"
    agent = start_agent([[metadata(thread_id="t-text"),
                          replies(send(answer(typed + "\x1b]0;title\x07\x1b[31m"),
                                       {"type": "turn_state", "state": "idle"}))]])
    result = piped_session(agent, "go\n/exit\n")
    assert result.returncode == 0, result
    assert typed + "\n" in result.stdout  # the prompt text may precede it on the line
    assert "\x1b" not in result.stdout and "\x07" not in result.stdout
    assert "Traceback" not in result.stderr
