"""End to end: connections that bind a fresh thread and close at once use the reconnect budget up.

The service binds a new thread (no history to replay) and closes with 1011 on every connection. A
binding is all such a connection brings, and a binding renews the reconnect budget only once its
connection has proved itself (another live message, or staying up 6 s after the binding), so the
session ends as a failed reconnect ends: three reconnects, then status 1 and the failure's words, in
the piped session and the prompt shell. A connection that proves itself still renews the budget.
"""
import os
import subprocess

import pytest

from kit.child_process import running
from kit.process_output import ProcessOutput
from kit.pty_shell import PtyShell
from kit.scripted_agent import close, hold, metadata, send, sleep, wait_query

TOKEN = "token-fresh-binding-0123"

BIND_AND_CLOSE = [metadata(), close(1011, "internal error")]
FAILED = "Failed to reach the websocket endpoint."
NOT_SENT = "Not sent (the session ended while it was held): "


def args_for(agent):
    return ("--url", agent.url, "--token", TOKEN, "--user-id", "u-fresh")


def piped(orvelo, agent):
    command = [*orvelo.command, *args_for(agent)]
    return running(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def gave_up_within_the_budget(out, agent):
    return (out.count(FAILED) == 1 and "Reconnecting (attempt 3/3)" in out and out.count("Reconnecting") == 3
            and len(agent.connections) == 4)


@pytest.mark.parametrize("mode", ["piped, nothing typed", "piped, a line and /exit", "prompt shell"])
def test_connections_that_bind_and_close_at_once_end_the_session(orvelo, start_agent, mode):
    agent = start_agent([BIND_AND_CLOSE])
    if mode == "prompt shell":
        if os.name == "nt":
            pytest.skip("pseudo-terminal")
        with PtyShell.start(*args_for(agent)) as shell:
            shell.expect_text(FAILED, timeout=60)
            assert shell.expect_exit() == 1
        out = shell.screen
        assert gave_up_within_the_budget(out, agent), out
    elif mode == "piped, nothing typed":  # standard input stays open: only the budget ends the run
        with piped(orvelo, agent) as proc:
            code, out, err = ProcessOutput(proc).finish(timeout=60)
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
            assert FAILED not in out and len(agent.connections) <= 4, out


# The third connection proves itself: by a live message, or by staying up past 6 s after its binding
# (the line goes out only once that binding has been taken, and the service closes 6.5 s after it).
@pytest.mark.parametrize("proof, line", [
    ([send({"type": "agent_message", "message": "STILL HERE"})], None),
    ([wait_query(), sleep(6.5)], "hello"),
])
def test_a_connection_that_proves_itself_renews_the_budget(orvelo, start_agent, proof, line):
    agent = start_agent([BIND_AND_CLOSE, BIND_AND_CLOSE, [metadata(), *proof, close(1011, "internal error")],
                         [metadata(), hold()]])
    with piped(orvelo, agent) as proc:
        output = ProcessOutput(proc)
        if line:
            agent.wait_connections(3, timeout=60)
            proc.stdin.write(line + "\n")
            proc.stdin.flush()
        agent.wait_connections(4, timeout=60)  # the reconnect after the third loss is under way
        output.wait_for("Reconnecting (attempt 1/3)", timeout=60)
        proc.stdin.write("/exit\n")
        proc.stdin.close()
        code, out, err = output.finish(timeout=60)
    assert code == 0, (out, err)
    attempts = [part.split(")")[0] for part in out.split("Reconnecting (attempt ")[1:]]
    assert attempts == ["1/3", "2/3", "1/3"], out
    assert FAILED not in out and "Traceback" not in err
