"""End to end: a resumed thread whose history replay breaks off, and leaving while the session holds.

The service binds the thread, replays part of its history and closes with 1011 on every connection,
as a history entry that breaks its replay would. A replay that breaks renews no reconnect budget, so
the run gives up as a failed reconnect does, after the fourth broken replay in a row (three
reconnects): status 1 and one line saying the history could not be replayed, in the one-shot run,
the piped session and the prompt shell.

While the session holds the prompt (a replay, a reconnect) or a line typed at a terminal, the
terminal is still read: "/exit" and Ctrl+D end the session at once, and a held line that never went
out is said so in one line.
"""
import os

import pytest

from kit.agent_settle import settled_frames
from kit.pty_shell import PtyShell, keys
from kit.scripted_agent import close, hold, metadata, send, stall

TOKEN = "token-broken-replay-0123"

HISTORY = ({"type": "user_message", "message": "old query"}, {"type": "agent_message", "message": "OLD ANSWER"})
# Binds, replays part of the history and closes with 1011, on every connection.
BREAKING_REPLAY = [[metadata(is_new=False), send(*HISTORY), close(1011, "internal error")]]

GAVE_UP = "The thread's history could not be replayed: the connection kept breaking off during the replay."
NOT_SENT = "Not sent (the session ended while it was held): "


def args_for(agent):
    return ("--url", agent.url, "--token", TOKEN, "--user-id", "u-broken", "--thread-id", "th-9")


def no_query_went_out(agent):
    return [f.get("type") for f in settled_frames(agent) if f.get("type") != "terminate"] == []


@pytest.mark.parametrize("mode", ["one_shot", "piped", "prompt_shell"])
def test_a_replay_that_keeps_breaking_ends_the_run(orvelo, start_agent, mode):
    agent = start_agent(BREAKING_REPLAY)
    if mode == "prompt_shell":
        if os.name == "nt":
            pytest.skip("pseudo-terminal")
        with PtyShell.start(*args_for(agent)) as shell:
            shell.expect_text("OLD ANSWER")
            shell.expect_text(GAVE_UP, timeout=60)
            assert shell.expect_exit() == 1
        out = shell.screen
    else:
        extra, stdin = (("--query", "hi"), "") if mode == "one_shot" else ((), "hello\n/exit\n")
        result = orvelo(*args_for(agent), *extra, stdin=stdin, timeout=90)
        assert result.returncode == 1, result
        out = result.stdout
        if mode == "piped":  # the line held for the replay, and the leave after it, wait their turn
            assert NOT_SENT + "hello" in out, result
    # Three reconnects, as for a connection that keeps failing; nothing was sent.
    assert out.count(GAVE_UP) == 1 and "Reconnecting (attempt 3/3)" in out, out
    assert len(agent.connections) == 4
    assert no_query_went_out(agent)


@pytest.mark.skipif(os.name == "nt", reason="pseudo-terminal")
def test_a_replay_that_ends_renews_the_reconnect_budget(start_agent):
    # Three replays break off and use the budget up; the fourth ends ("resume_complete") before its
    # connection closes, so that loss starts a new budget instead of ending the run.
    replayed = [metadata(is_new=False), send(*HISTORY, {"type": "resume_complete"})]
    agent = start_agent(BREAKING_REPLAY * 3 + [[*replayed, close(1011, "internal error")], [*replayed, hold()]])
    with PtyShell.start(*args_for(agent)) as shell:
        shell.expect_text("Reconnecting (attempt 3/3)", timeout=60)
        shell.expect_text("Reconnecting (attempt 1/3)", timeout=60)
        agent.wait_connections(5, timeout=60)
        shell.send("/exit" + keys.ENTER)
        assert shell.expect_exit() == 0
    assert GAVE_UP not in shell.screen


# The first connection replays part of the history and closes; the reconnect never gets an answer
# to its handshake, so the session holds its prompt (and any line typed) for as long as the test lasts.
HELD_FOR_GOOD = [[metadata(is_new=False), send(*HISTORY), close(1011, "internal error")], [stall()]]


@pytest.mark.skipif(os.name == "nt", reason="pseudo-terminal")
@pytest.mark.parametrize("reader, typed, unsent", [
    ("prompt shell", keys.CTRL_D, None),
    ("prompt shell", "/exit" + keys.ENTER, None),
    ("prompt shell", "hello" + keys.ENTER + keys.CTRL_D, "hello"),
    ("prompt shell", "hello" + keys.ENTER + "/quit now" + keys.ENTER, "hello"),
    ("plain reader", "hello" + keys.ENTER + keys.CTRL_D, "hello"),
])
def test_leaving_while_the_session_holds_ends_it_at_once(start_agent, reader, typed, unsent):
    agent = start_agent(HELD_FOR_GOOD)
    env = {"ORVELO_DISABLE_PROMPT_SHELL": "1"} if reader == "plain reader" else {}
    with PtyShell.start(*args_for(agent), env=env) as shell:
        shell.expect_text("Connection lost. Reconnecting (attempt 1/3)...")
        agent.wait_connections(2)
        shell.send(typed)
        assert shell.expect_exit() == 0
    out = shell.screen
    if unsent:
        assert out.count(NOT_SENT) == 1 and NOT_SENT + unsent in out, out
    else:
        assert NOT_SENT not in out, out
    assert GAVE_UP not in out
    assert agent.connections[0].frames == []  # the line never went out


# Binds, replays the whole history and closes with 1011 at once, on every connection: the replay
# ends, but the connection is gone before the query or the held line can go out.
CLOSED_AFTER_ITS_REPLAY = [[metadata(is_new=False), send(*HISTORY, {"type": "resume_complete"}),
                            close(1011, "internal error")]]


@pytest.mark.parametrize("mode", ["one_shot", "piped"])
def test_a_service_that_closes_before_the_query_can_go_out_ends_the_run(orvelo, start_agent, mode):
    # Only a query or line that went out shows that the connection holds up; a replay's end does
    # not renew the reconnect budget while one waits. A query that went out before the close came
    # ends the run too (its turn was cut).
    agent = start_agent(CLOSED_AFTER_ITS_REPLAY)
    extra, stdin = (("--query", "hi"), "") if mode == "one_shot" else ((), "hello\n")
    result = orvelo(*args_for(agent), *extra, stdin=stdin, timeout=90)
    assert result.returncode == 1, result
    assert 1 <= len(agent.connections) <= 4, result
    assert "Reconnecting (attempt 4/" not in result.stdout, result
