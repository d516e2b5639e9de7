"""End to end: the reconnect budget against connections that bind a fresh thread and close.

A lost connection renews the budget when it carried something (a live message of the
conversation, a line that went out) or stayed ready for at least the longest back-off (6.0 s with
the default three attempts of 1.5 s doubling); otherwise it counts. A service that binds and closes
with 1011 on every connection so ends the session after three reconnects, status 1, saying that the
service closed each connection right after it opened (the address was reached, so not "Failed to
reach ..."), in the piped session and the prompt shell. A close that refuses the login renews only
by staying ready; a reconnect whose handshake fails ends the session in that handshake's words.

The tables whose rows wait out the back-offs run their rows side by side, each against its own
agent and `orvelo`; the login tables, whose rows count the renewals one user service answers, run
one row after another.
"""
import os
import subprocess

import pytest

from kit.agent_settle import settled_frames
from kit.child_process import running
from kit.fixtures_cli import child_environment
from kit.left_alone import MODES, MODES_HERE, run_left_alone
from kit.process_output import ProcessOutput
from kit.pty_shell import PtyShell, keys
from kit.scripted_agent import close, hold, metadata, reject, send, sleep, wait_query
from kit.side_by_side import own_home, side_by_side

TOKEN = "token-fresh-binding-0123"

BIND_AND_CLOSE = [metadata(), close(1011, "internal error")]
FAILED = "Failed to reach the websocket endpoint."
CLOSED = "The service closed each connection right after it opened."
NOT_SENT = "Not sent (the session ended while it was held): "
REFUSED = "Authentication failed."
REFRESH = "web/oauth/refresh.do"


def args_for(agent):
    return ("--url", agent.url, "--token", TOKEN, "--user-id", "u-fresh")


def piped(orvelo, agent, env):
    command = [*orvelo.command, *args_for(agent)]
    return running(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                   env=child_environment(env))


def gave_up_within_the_budget(out, agent):
    return (out.count(CLOSED) == 1 and "the agent service itself ends the sessions" in out
            and FAILED not in out and "Check --url" not in out
            and "Reconnecting (attempt 3/3)" in out and out.count("Reconnecting") == 3 and len(agent.connections) == 4)




def test_connections_that_bind_and_close_at_once_end_the_session(orvelo, start_agent, tmp_path):
    def play(mode, _):
        agent = start_agent([BIND_AND_CLOSE])
        env = own_home(tmp_path)
        if mode in MODES:  # the input stays open: only the budget ends the run
            code, out, err = run_left_alone(orvelo, args_for(agent), mode, CLOSED, env=env)
            assert code == 1, (out, err)
            assert gave_up_within_the_budget(out, agent) and "Traceback" not in err, (out, err)
            return
        result = orvelo(*args_for(agent), stdin="hello\n/exit\n", timeout=60, env=env)
        out = result.stdout
        assert "Traceback" not in result.stderr, result
        if NOT_SENT + "hello" in out:
            # The line never caught a connection open: it held the "/exit" behind it until the budget
            # was used up.
            assert result.returncode == 1, result
            assert gave_up_within_the_budget(out, agent), out
        else:  # the line went out on a connection that then closed; the "/exit" behind it was read
            assert result.returncode == 0, result
            assert CLOSED not in out and FAILED not in out and len(agent.connections) <= 4, out

    side_by_side(play, dict.fromkeys([*MODES_HERE, "piped, a line and /exit"]))


# Binds, says the agent is restarting (a live message of the conversation) and closes, on every
# connection: the line or query waiting behind the gate never goes out, so that message renews
# nothing, and the budget ends the run. A line that did go out before a close came ends it too
# (the one-shot's turn is cut; the piped session reads on behind it).
RESTARTING = [metadata(), send({"type": "agent_message", "message": "The agent is restarting, please wait."}),
              close(1011, "internal error")]
UNSENT_AT_TIME_OUT = ("Timed out before the query could be sent (10s).\n"
                      f"{NOT_SENT}q")
CUT = "Connection lost before the turn completed."


RESTARTING_RUNS = {
    "one-shot": (("--query", "q"), ""),
    "one-shot, --timeout 10": (("--query", "q", "--timeout", "10"), ""),
    "piped, a line and end of input": ((), "hello\n"),
    "piped, a line and /exit": ((), "hello\n/exit\n"),
}


def test_a_service_that_restarts_on_every_connection_ends_a_run_whose_line_waits(orvelo, start_agent, tmp_path):
    def play(_, run):
        extra, stdin = run
        agent = start_agent([RESTARTING])
        result = orvelo(*args_for(agent), *extra, stdin=stdin, timeout=60, env=own_home(tmp_path))
        out = result.stdout
        assert "Traceback" not in result.stderr, result
        queries = [f for f in settled_frames(agent) if f.get("type") == "query"]
        if extra:  # the one-shot run fails whenever its query never went out, or went out and was cut
            assert result.returncode == 1, result
            assert "Timed out waiting for complete" not in out, out
            if queries:
                assert CUT in out, out
            elif "--timeout" in extra:
                assert UNSENT_AT_TIME_OUT in out or gave_up_within_the_budget(out, agent), out
            else:
                assert gave_up_within_the_budget(out, agent), out
        elif NOT_SENT + "hello" in out:
            assert result.returncode == 1 and gave_up_within_the_budget(out, agent) and not queries, out
        else:  # the line went out on a connection that then closed; what followed it was read
            assert result.returncode == 0 and queries, result

    side_by_side(play, RESTARTING_RUNS)


# The prompt shell holds a line typed during a turn; the turn's connection closes, and every later one
# says the agent is restarting (live: no binding came to start a replay) and closes before binding, so
# the gate never lets the held line out. That message renews nothing while the line waits: the
# budget ends the session and says the line was not sent.
def test_a_line_typed_ahead_waits_as_a_line_does(start_agent):
    if os.name == "nt":
        pytest.skip("pseudo-terminal")
    agent = start_agent([[metadata(), wait_query(), send({"type": "agent_thinking", "message": "Looking"}),
                          sleep(1.5), close(1011, "internal error")],
                         [send({"type": "agent_message", "message": "The agent is restarting, please wait."}),
                          close(1011, "internal error")]])
    with PtyShell.start(*args_for(agent)) as shell:
        shell.expect_text("type / for commands")
        shell.send_line("first")
        agent.wait_frames(1, type="query", timeout=30)
        shell.send("held" + keys.ENTER)
        shell.expect_text(CLOSED, timeout=60)
        code = shell.expect_exit()
    assert code == 1, shell.screen
    assert gave_up_within_the_budget(shell.screen, agent) and NOT_SENT + "held" in shell.screen, shell.screen
    assert [f["query"] for f in settled_frames(agent) if f.get("type") == "query"] == ["first"]


# Live messages that carry nothing of the conversation: a service can send any of them on every
# connection it then closes, so none renews the budget.
CARRY_NOTHING = {
    "a heartbeat": {"type": "heartbeat"},
    "a turn state": {"type": "turn_state", "state": "idle"},
    "a sign of work": {"type": "agent_thinking", "message": "Looking into it"},
    "a call under way": {"type": "mcp_message", "status": "called", "tool_name": "search", "message_id": "m1"},
    "a turn's end alone": {"type": "complete"},
    "the service's error": {"type": "error_update", "message": "overloaded"},
    "a type not known": {"type": "status", "message": "ok"},
    "no type": {"message": "ok"},
    "a frame not JSON": "ping",
    "a title": {"type": "topic_message", "title": "Spend"},
}


# The third connection carries something (a live message of the conversation, the line that goes
# out on it), stays ready past the longest back-off, binds and stays up for less, or sends a message
# that carries nothing; nothing is typed but that line, and the line goes out only on the third
# connection (written once it is up, and the service waits for it). Each row: what the third
# connection does, the line typed, and whether its loss renews the budget.
THIRD_CONNECTIONS = {
    "a live message": ([send({"type": "agent_message", "message": "STILL HERE"})], None, True),
    "a call's result": ([send({"type": "mcp_message", "status": "completed", "tool_name": "search",
                               "message_id": "m1", "result": "3 rows"})], None, True),
    "a line went out": ([wait_query()], "hello", True),
    "ready 7.5 s": ([sleep(7.5)], None, True),
    "ready 4.5 s": ([sleep(4.5)], None, False),  # past the second back-off (3.0 s), short of the longest (6.0 s)
    "ready 0.2 s": ([sleep(0.2)], None, False),
    **{name: ([send(message)], None, False) for name, message in CARRY_NOTHING.items()},
}


def test_what_a_lost_connection_did_decides_the_budget(orvelo, start_agent, tmp_path):
    def play(_, row):
        third, line, third_loss_renews = row
        agent = start_agent([BIND_AND_CLOSE, BIND_AND_CLOSE, [metadata(), *third, close(1011, "internal error")],
                             [metadata(), hold()]])
        with piped(orvelo, agent, own_home(tmp_path)) as proc:
            output = ProcessOutput(proc)
            if line:
                agent.wait_connections(3, timeout=60)
                proc.stdin.write(line + "\n")
                proc.stdin.flush()
            agent.wait_connections(4, timeout=60)  # the reconnect after the third loss is under way
            proc.stdin.write("/exit\n")
            proc.stdin.close()
            code, out, err = output.finish(timeout=60)
        assert code == 0, (out, err)
        attempts = [part.split(")")[0] for part in out.split("Reconnecting (attempt ")[1:]]
        assert attempts == ["1/3", "2/3", "1/3" if third_loss_renews else "3/3"], out
        assert CLOSED not in out and FAILED not in out and "Traceback" not in err

    side_by_side(play, THIRD_CONNECTIONS)


# Every connection's close refuses the login it used, though each was renewed just before: what the
# connection sent first does not renew the budget, so the session ends after three reconnects in the
# login's words, and no login is renewed for a reconnect that is not made.
@pytest.mark.parametrize("first", [[], [send({"type": "agent_message", "message": "HELLO"})]],
                         ids=["a binding", "a binding and a reply"])
def test_a_service_that_refuses_every_renewed_login_ends_the_session(orvelo, start_agent, user_service_env,
                                                                      saved_login, first):
    saved_login(user_service_env, "u-saved")
    agent = start_agent([[metadata(), *first, close(4401, "")]])
    code, out, err = run_left_alone(orvelo, ("--url", agent.url), MODES[0], REFUSED)
    assert code == 1 and "Traceback" not in err, (out, err)
    assert out.count(REFUSED) == 1 and out.count("Reconnecting") == 3 and CLOSED not in out, out
    assert len(agent.connections) == 4
    assert len(user_service_env.requests_to(REFRESH)) == 3


# A reconnect whose handshake fails ends the session in that handshake's words: a refusal of the
# login, or an endpoint not reached, whatever closed the connection before it.
@pytest.mark.parametrize("lost, refused_with, words, not_words", [
    (close(4401, ""), reject(503, "busy"), FAILED, REFUSED),  # the login was renewed; the service then down
    (close(1011, "internal error"), reject(401), REFUSED, FAILED),
], ids=["login renewed, then not reached", "lost, then the login refused"])
def test_a_reconnect_whose_handshake_fails_says_what_the_handshake_said(orvelo, start_agent, user_service_env,
                                                                       saved_login, lost, refused_with, words,
                                                                       not_words):
    saved_login(user_service_env, "u-saved")
    agent = start_agent([[metadata(), lost], [refused_with]])
    code, out, err = run_left_alone(orvelo, ("--url", agent.url), MODES[0], words)
    assert code == 1 and "Traceback" not in err, (out, err)
    assert out.count(words) == 1 and not_words not in out and CLOSED not in out, out
