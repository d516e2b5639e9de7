"""End to end: a one-shot `orvelo` run whose reply stream carries every kind of event.

Standard streams are pipes, so the program renders plain output with the instant-messaging profile:
of the events only the commentary text and the prompt text of a live question are shown.
"""
import pytest

from kit.scripted_agent import complete, metadata, replies, send

MARKUP = "[/x] [b]not bold[/b] :memo: ends\\"

EVENTS = [
    {"type": "commentary", "phase": "start", "message_id": "c1"},
    {"type": "commentary", "phase": "delta", "message_id": "c1", "delta": "Looking at "},
    {"type": "commentary", "phase": "delta", "message_id": "c1", "delta": MARKUP},
    {"type": "commentary", "phase": "complete", "message_id": "c1"},
    {"type": "inter_child_text", "phase": "complete", "message_id": "c2", "final_text": "Only final \x1b[31mtext"},
    {"type": "thinking_commentary", "phase": "start", "message_id": "t1"},
    {"type": "thinking_commentary", "phase": "delta", "message_id": "t1", "delta": "secret reasoning"},
    {"type": "thinking_commentary", "phase": "complete", "message_id": "t1", "thinking_time": float("nan")},
    {"type": "tool_execution", "tool_name": "search_tool", "step_index": 1, "child_index": 0},
    {"type": "tool_completed", "tool_name": "search_tool", "step_index": 1, "child_index": 0,
     "result": {"output": "tool output text"}},
    {"type": "mcp_message", "message_id": "m1", "tool_name": "mcp_tool", "status": "called"},
    {"type": "mcp_message", "message_id": "m1", "tool_name": "mcp_tool", "status": "failed", "error": MARKUP},
    {"type": "skill_message", "message_id": "s1", "skill": "report", "status": "completed", "metadata": "odd"},
    {"type": "collect_plan", "plan": {"steps": 7, "reasoning": "plan reasoning"}},
    {"type": "ask_message", "message_id": "q1", "status": "called",
     "questions": [{"question": "Which market? " + MARKUP, "options": [{"label": "US"}, {"label": "EU"}]}]},
    {"type": "agent_message", "message": "Final answer."},
]


@pytest.fixture
def run(orvelo, user_service_env):
    token, _ = user_service_env.issue_tokens("u-ev")

    def go(agent, *extra):
        return orvelo("--url", agent.url, "--token", token, "--user-id", "u-ev", "--timeout", "20", *extra)
    return go


def test_plain_one_shot_shows_commentary_and_the_question_only(run, start_agent):
    agent = start_agent([[metadata(thread_id="t-ev"), replies(send(*EVENTS), complete())]])
    result = run(agent, "--query", "q")
    assert result.returncode == 0, result
    assert "Traceback" not in result.stderr, result
    out = result.stdout
    assert "Looking at " + MARKUP + "\n" in out
    assert "Only final text\n" in out and "\x1b" not in out
    lines = result.lines
    start = lines.index("Need user input.")
    assert lines[start + 1:start + 4] == ["message_id=q1", "Q1: Which market? " + MARKUP, "Options: US | EU"]
    assert out.rstrip().endswith("Final answer.")
    for hidden in ("secret reasoning", "search_tool", "tool output text", "mcp_tool", "Skill(report)",
                   "plan reasoning", "Collection plan"):
        assert hidden not in out, result
