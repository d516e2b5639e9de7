"""End to end: how the `orvelo` process ends when its session ends under a waiting line reader,
when its standard output goes away, and when a terminating signal arrives."""
import concurrent.futures
import os
import signal
import subprocess
import time

import pytest

from kit.fixtures_cli import orvelo_command
from kit.process_output import ProcessOutput
from kit.scripted_agent import close, metadata, wait_query

RACE_ROUNDS = 30


@pytest.mark.skipif(os.name == "nt", reason="interpreter shutdown of POSIX threads")
def test_input_arriving_while_the_ended_session_shuts_down_never_crashes(user_service_env, start_agent, tmp_path):
    # The service ends the session (an auth-looking close with nothing saved to refresh) while the
    # plain reader waits for the next line; that line, or the end of input, then arrives 0-250 ms
    # later, which is while the interpreter finalizes. The reader's thread must never take the
    # process down: every round ends with the session's own status.
    token, _ = user_service_env.issue_tokens("u-race")
    agent = start_agent([[metadata(), wait_query(), close(1008, "token expired")]])
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", token, "--user-id", "u-race"]

    def play(round_index):
        delay = 0.25 * round_index / (RACE_ROUNDS - 1)
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        try:
            output = ProcessOutput(proc)
            proc.stdin.write("first\n")
            proc.stdin.flush()
            output.wait_for("Authentication failed.")
            time.sleep(delay)
            try:
                if round_index % 2:
                    proc.stdin.write("second\n")
                    proc.stdin.flush()
                proc.stdin.close()
            except BrokenPipeError:
                pass  # already gone: the round still checks how it ended
            code, out, err = output.finish()
        finally:
            if proc.poll() is None:
                proc.kill()
        return round_index, code, err

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        rounds = list(pool.map(play, range(RACE_ROUNDS)))
    failed = [(i, code, err[-400:]) for i, code, err in rounds if code != 1 or "Traceback" in err]
    assert not failed, failed
