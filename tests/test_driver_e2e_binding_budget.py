"""End to end: the reconnect budget against connections that bind a fresh thread and close.

A lost connection renews the budget when it carried something (a live message, a line that went
out) or stayed ready for at least the longest back-off (6.0 s with the default three attempts of
1.5 s doubling); otherwise it counts. A service that binds and closes with 1011 on every connection
so ends the session after three reconnects, status 1, saying that the service closed each
connection right after it opened (the address was reached, so not "Failed to reach ..."), in the
piped session and the prompt shell.
"""
import subprocess

import pytest

from kit.child_process import running
from kit.left_alone import MODES, run_left_alone
from kit.process_output import ProcessOutput
from kit.scripted_agent import close, hold, metadata, send, sleep, wait_query

TOKEN = "token-fresh-binding-0123"

BIND_AND_CLOSE = [metadata(), close(1011, "internal error")]
FAILED = "Failed to reach the websocket endpoint."
CLOSED = "The service closed each connection right after it opened."
NOT_SENT = "Not sent (the session ended while it was held): "


def args_for(agent):
    return ("--url", agent.url, "--token", TOKEN, "--user-id", "u-fresh")


def piped(orvelo, agent):
    command = [*orvelo.command, *args_for(agent)]
    return running(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def gave_up_within_the_budget(out, agent):
    return (out.count(CLOSED) == 1 and "the agent service itself ends the sessions" in out
            and FAILED not in out and "Check --url" not in out
            and "Reconnecting (attempt 3/3)" in out and out.count("Reconnecting") == 3 and len(agent.connections) == 4)


@pytest.mark.parametrize("mode", [*MODES, "piped, a line and /exit"])
def test_connections_that_bind_and_close_at_once_end_the_session(orvelo, start_agent, mode):
    agent = start_agent([BIND_AND_CLOSE])
    if mode in MODES:  # the input stays open: only the budget ends the run
        code, out, err = run_left_alone(orvelo, args_for(agent), mode, CLOSED)
        assert code == 1, (out, err)
        assert gave_up_within_the_budget(out, agent) and "Traceback" not in err, (out, err)
    else:
        result = orvelo(*args_for(agent), stdin="hello\n/exit\n", timeout=60)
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


# The third connection carries something (a live message, the line that goes out on it), stays ready
# past the longest back-off, or binds and stays up for less; nothing is typed but that line, and the
# line goes out only on the third connection (written once it is up, and the service waits for it).
@pytest.mark.parametrize("third, line, third_loss_renews", [
    ([send({"type": "agent_message", "message": "STILL HERE"})], None, True),
    ([wait_query()], "hello", True),
    ([sleep(6.5)], None, True),
    ([sleep(4.5)], None, False),  # past the second back-off (3.0 s), short of the longest (6.0 s)
    ([sleep(0.2)], None, False),
], ids=["a live message", "a line went out", "ready 6.5 s", "ready 4.5 s", "ready 0.2 s"])
def test_what_a_lost_connection_did_decides_the_budget(orvelo, start_agent, third, line, third_loss_renews):
    agent = start_agent([BIND_AND_CLOSE, BIND_AND_CLOSE, [metadata(), *third, close(1011, "internal error")],
                         [metadata(), hold()]])
    with piped(orvelo, agent) as proc:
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
