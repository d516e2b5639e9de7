"""End to end: a resumed thread whose history replay breaks off, and leaving while the session holds.

The service binds the thread, replays part of its history and closes with 1011 on every connection,
as a history entry that breaks its replay would. A replay that breaks renews no reconnect budget, so
the run gives up after the fourth broken replay in a row (three reconnects): status 1 and one line
saying the history could not be replayed, in the one-shot run, the piped session and the prompt
shell. A whole replay is no proof either: a connection closed soon after its replay ended counts
too, and the words of giving up follow what happened on the connections that used the budget up.

While the session holds the prompt (a replay, a reconnect) or a line typed at a terminal, the
terminal is still read: "/exit" and Ctrl+D end the session at once, and a held line that never went
out is said so in one line.

The tables whose rows wait out the reconnect back-offs run their rows side by side, each against its
own agent and `orvelo`.
"""
import os

import pytest

from kit.agent_settle import settled_frames
from kit.left_alone import MODES, MODES_HERE, run_left_alone
from kit.pty_shell import PtyShell, keys
from kit.scripted_agent import close, hold, metadata, send, sleep, stall
from kit.side_by_side import own_home, side_by_side

TOKEN = "token-broken-replay-0123"

HISTORY = ({"type": "user_message", "message": "old query"}, {"type": "agent_message", "message": "OLD ANSWER"})
# Binds, replays part of the history and closes with 1011, on every connection.
BREAKING_REPLAY = [[metadata(is_new=False), send(*HISTORY), close(1011, "internal error")]]

GAVE_UP = "The thread's history could not be replayed: the connection kept breaking off during the replay."
CLOSED = "The service closed each connection right after it opened."
NOT_SENT = "Not sent (the session ended while it was held): "


def args_for(agent):
    return ("--url", agent.url, "--token", TOKEN, "--user-id", "u-broken", "--thread-id", "th-9")


def no_query_went_out(agent):
    return [f.get("type") for f in settled_frames(agent) if f.get("type") != "terminate"] == []


def test_a_replay_that_keeps_breaking_ends_the_run(orvelo, start_agent, tmp_path):
    def play(mode, _):
        agent = start_agent(BREAKING_REPLAY)
        env = own_home(tmp_path)
        if mode == "prompt_shell":
            with PtyShell.start(*args_for(agent), env=env) as shell:
                shell.expect_text("OLD ANSWER")
                shell.expect_text(GAVE_UP, timeout=60)
                assert shell.expect_exit() == 1
            out = shell.screen
        else:
            extra, stdin = (("--query", "hi"), "") if mode == "one_shot" else ((), "hello\n/exit\n")
            result = orvelo(*args_for(agent), *extra, stdin=stdin, timeout=90, env=env)
            assert result.returncode == 1, result
            out = result.stdout
            if mode == "piped":  # the line held for the replay, and the leave after it, wait their turn
                assert NOT_SENT + "hello" in out, result
        # Three reconnects, as for a connection that keeps failing; nothing was sent.
        assert out.count(GAVE_UP) == 1 and "Reconnecting (attempt 3/3)" in out, out
        assert CLOSED not in out and "Failed to reach" not in out, out
        assert len(agent.connections) == 4
        assert no_query_went_out(agent)

    side_by_side(play, dict.fromkeys(["one_shot", "piped", *(["prompt_shell"] if os.name != "nt" else [])]))


@pytest.mark.skipif(os.name == "nt", reason="pseudo-terminal")
def test_a_connection_ready_past_the_longest_backoff_renews_the_reconnect_budget(start_agent):
    # Three replays break off and use the budget up; the fourth ends ("resume_complete") and its
    # connection stays up past the longest back-off (6.0 s), so that loss starts a new budget.
    replayed = [metadata(is_new=False), send(*HISTORY, {"type": "resume_complete"})]
    agent = start_agent(BREAKING_REPLAY * 3 + [[*replayed, sleep(6.5), close(1011, "internal error")],
                                               [*replayed, hold()]])
    with PtyShell.start(*args_for(agent)) as shell:
        shell.expect_text("Reconnecting (attempt 3/3)", timeout=60)
        shell.expect_text("Reconnecting (attempt 1/3)", timeout=60)
        agent.wait_connections(5, timeout=60)
        shell.send("/exit" + keys.ENTER)
        assert shell.expect_exit() == 0
    assert GAVE_UP not in shell.screen and CLOSED not in shell.screen


# Replays the whole history and closes 50 ms later, on every connection.
CLOSED_SOON_AFTER_ITS_REPLAY = [[metadata(is_new=False), send(*HISTORY, {"type": "resume_complete"}), sleep(0.05),
                                 close(1011, "internal error")]]


AFTER_THE_REPLAY = {"nothing": None, "a live turn state": {"type": "turn_state", "state": "idle"}}


def test_an_idle_session_whose_service_closes_after_each_replay_ends_by_itself(orvelo, start_agent, tmp_path):
    # Nothing typed, the terminal or the pipe left open: only the budget ends the run. A live message
    # after the replay that carries nothing of the conversation changes nothing.
    def play(_, row):
        mode, after = row
        script = CLOSED_SOON_AFTER_ITS_REPLAY if after is None else [
            [metadata(is_new=False), send(*HISTORY, {"type": "resume_complete"}, after), close(1011, "internal error")]]
        agent = start_agent(script)
        code, out, err = run_left_alone(orvelo, args_for(agent), mode, CLOSED, env=own_home(tmp_path))
        assert code == 1 and "Traceback" not in err, (out, err)
        assert out.count(CLOSED) == 1 and "Reconnecting (attempt 3/3)" in out and out.count("Reconnecting") == 3, out
        assert GAVE_UP not in out and "Failed to reach" not in out, out
        assert len(agent.connections) == 4

    side_by_side(play, {f"{mode}-{name}": (mode, after) for mode in MODES_HERE
                        for name, after in AFTER_THE_REPLAY.items()})


def test_a_replay_that_starts_after_the_gate_let_out_restarts_the_ready_stretch(orvelo, start_agent):
    # The connection is silent for 3.5 s, so the gate opens by itself at 3.0 s; then the binding
    # starts a replay, which holds the gate again until it goes quiet (3.0 s after the reply), and the
    # service closes 6 s after binding. Ready only about 3 s since the replay, short of the longest
    # back-off (6.0 s): each such connection counts, and the session ends after four.
    agent = start_agent([[sleep(3.5), metadata(is_new=False), send(*HISTORY), sleep(6), close(1011, "internal error")]])
    code, out, err = run_left_alone(orvelo, args_for(agent), MODES[0], CLOSED, timeout=100)
    assert code == 1 and "Traceback" not in err, (out, err)
    assert out.count(CLOSED) == 1 and out.count("Reconnecting") == 3 and len(agent.connections) == 4, out


CUT_REPLAY = BREAKING_REPLAY[0]
FRESH_BINDING_CLOSED = [metadata(), close(1011, "internal error")]


# The history line only when every connection that used the budget up was cut during its replay.
MIXED_CONNECTIONS = {
    "a fresh binding, then cut replays": [FRESH_BINDING_CLOSED, CUT_REPLAY],
    "cut replays, then a whole one": [CUT_REPLAY, CUT_REPLAY, CUT_REPLAY, CLOSED_SOON_AFTER_ITS_REPLAY[0]],
}


def test_giving_up_after_connections_of_both_kinds_says_the_service_closed_them(orvelo, start_agent, tmp_path):
    def play(_, script):
        agent = start_agent(script)
        code, out, err = run_left_alone(orvelo, args_for(agent), MODES[0], CLOSED, env=own_home(tmp_path))
        assert code == 1, (out, err)
        assert out.count(CLOSED) == 1 and GAVE_UP not in out and len(agent.connections) == 4, out

    side_by_side(play, MIXED_CONNECTIONS)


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


def test_a_service_that_closes_before_the_query_can_go_out_ends_the_run(orvelo, start_agent, tmp_path):
    # Only a query or line that went out shows that the connection holds up; a replay's end does
    # not renew the reconnect budget while one waits. A query that went out before the close came
    # ends the run too (its turn was cut).
    def play(_, run):
        extra, stdin = run
        agent = start_agent(CLOSED_AFTER_ITS_REPLAY)
        result = orvelo(*args_for(agent), *extra, stdin=stdin, timeout=90, env=own_home(tmp_path))
        assert result.returncode == 1, result
        assert 1 <= len(agent.connections) <= 4, result
        assert "Reconnecting (attempt 4/" not in result.stdout, result

    side_by_side(play, {"one_shot": (("--query", "hi"), ""), "piped": ((), "hello\n")})
