"""End to end: interactive sessions of the installed `orvelo` command with the plain line reader,
fed through a pipe or a pseudo-terminal, reconnects, and Ctrl+C sent as real signals."""
import os
import signal
import subprocess
import time

import pytest

from kit.agent_settle import settled_frames
from kit.child_process import running
from kit.fixtures_cli import orvelo_command
from kit.process_output import ProcessOutput
from kit.scripted_agent import close, complete, drop, metadata, reject, replies, send, wait_frame, wait_query
from kit.site_patch import site_patch_env


def user_said(text):
    return {"type": "user_message", "message": text}


def echo(conn):
    return {"type": "agent_message", "message": f"echo: {conn.last_query['query']}"}


ECHO = replies(send(echo), complete())


@pytest.fixture
def session(orvelo, user_service_env):
    token, _ = user_service_env.issue_tokens("u-int")

    def go(agent, stdin, *extra, **kwargs):
        return orvelo("--url", agent.url, "--token", token, "--user-id", "u-int", *extra, stdin=stdin, **kwargs)
    go.token = token
    go.command = orvelo.command
    return go


def test_piped_session_runs_commands_and_queries(session, start_agent):
    agent = start_agent([[metadata(thread_id="t-int"), ECHO]])
    lines = ["/help extra words", "", "/attach   my file.txt", "/attach", "/attachments", "/detach 0",
             "/detach x", "/detach ALL", "/attachments", "/thread", "/Help me", "/attach\tfile", "hello", "/exit"]
    result = session(agent, "\n".join(lines) + "\n")
    assert result.returncode == 0, result
    out = result.stdout
    for text in ["/resume <thread_id>", "queued attachment #1: my file.txt", "Usage: /attach <local_file_path>",
                 "  1. my file.txt", "attachment index out of range", "Usage: /detach <index|all>",
                 "cleared queued attachments", "no queued attachments", "thread_id=t-int",
                 "echo: /Help me", "echo: /attach", "echo: hello"]:
        assert text in out, result
    # Only the three non-command lines reached the agent, in order, then the terminate frame.
    assert [f.get("query", f["type"]) for f in settled_frames(agent)] == ["/Help me", "/attach\tfile", "hello",
                                                                          "terminate"]
    assert all(f["attachments"] == [] for f in agent.frames_of("query"))


def test_end_of_input_ends_the_session(session, start_agent):
    agent = start_agent([[metadata(), ECHO]])
    started = time.monotonic()
    result = session(agent, "")
    assert result.returncode == 0, result
    assert settled_frames(agent) == [{"type": "terminate"}]
    assert time.monotonic() - started < 30  # ended by the end of input, not by the runner's time-out


@pytest.mark.parametrize("closed_fd, lines, queries", [
    (0, b"", []),                      # nothing can ever be typed: end of input
    (1, b"hello\n/exit\n", ["hello"]),  # nowhere to show the prompt: lines are still read and sent
])
def test_closed_standard_stream_from_the_launcher(user_service_env, start_agent, tmp_path, closed_fd, lines,
                                                  queries):
    """A launcher that starts the shell with descriptor 0 or 1 closed gets a clean session, not a failure."""
    token, _ = user_service_env.issue_tokens("u-int")
    agent = start_agent([[metadata(), ECHO]])
    read_end, write_end = os.pipe()
    os.write(write_end, lines)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as stdin:
        done = subprocess.run([*orvelo_command(tmp_path), "--url", agent.url, "--token", token],
                              stdin=stdin, capture_output=True, preexec_fn=lambda: os.close(closed_fd), timeout=60)
    assert done.returncode == 0, done
    assert b"Traceback" not in done.stderr, done
    assert [f.get("query", f["type"]) for f in settled_frames(agent)] == [*queries, "terminate"]


def test_resumed_thread_with_the_plain_reader_keeps_history_as_history(session, start_agent):
    history = ({"type": "ask_message", "message_id": "m-old", "status": "called",
                "questions": [{"question": "Which shop?", "options": [{"label": "A"}]}]},
               {"type": "agent_message", "message": "OLD"}, {"type": "complete"})
    agent = start_agent([[metadata(is_new=False), send(*history), ECHO]])
    result = session(agent, "hello\n", "--thread-id", "t-old", timeout=30)
    assert result.returncode == 0, result
    assert "echo: hello" in result.stdout
    # The replayed question got no answer and the replayed "complete" ended nothing.
    assert [f.get("query", f["type"]) for f in settled_frames(agent)] == ["hello", "terminate"]



@pytest.mark.parametrize("case, script, lines, extra, queries", [
    # A resumed thread whose first connection never binds.
    ("connect", [[ECHO]], "hello\n", ("--thread-id", "t-unbound"), ["hello"]),
    # The connection that replaces a dropped one never binds.
    ("reconnect", [[metadata(thread_id="t-drop"), wait_query(), drop()], [ECHO]], "first\nsecond\n", (),
     ["first", "second"]),
])
def test_line_goes_out_when_the_service_never_binds(session, start_agent, case, script, lines, extra, queries):
    # The line waits for the gate, and the gate opens by itself 3.0 s after the connection opened
    # when no binding and no history came; a gate held for good would hang until the runner's time-out.
    agent = start_agent(script)
    result = session(agent, lines, *extra, timeout=40)
    assert result.returncode == 0, result
    assert f"echo: {queries[-1]}" in result.stdout
    assert [f.get("query", f["type"]) for f in settled_frames(agent) if f.get("type") != "terminate"] == queries
    assert agent.connections[-1].frames[-1] == {"type": "terminate"}


def test_reconnect_after_a_drop_resends_nothing_and_resumes(session, start_agent):
    # The first answer is cut off by a drop; the second line waits for the new connection, whose
    # replayed history is shown as history before the line goes out.
    agent = start_agent([
        [metadata(thread_id="t-drop"), wait_query(), send({"type": "agent_message", "message": "partial"}), drop()],
        [metadata(is_new=False), send({"type": "agent_message", "message": "replayed"}, {"type": "complete"}), ECHO],
    ])
    result = session(agent, "first\nsecond\n", timeout=40)
    assert result.returncode == 0, result
    assert "Connection lost. Reconnecting (attempt 1/3)..." in result.stdout
    assert "echo: second" in result.stdout
    settled_frames(agent)
    first, second = agent.connections
    assert second.params["thread_id"] == "t-drop"  # the bound thread, not the one first asked for
    assert [f.get("query") for f in first.frames] == ["first"]
    assert [f.get("query", f["type"]) for f in second.frames] == ["second", "terminate"]


def test_line_held_by_a_replay_that_loses_its_connection_goes_out_after_the_reconnect(session, start_agent):
    # The service replays two messages and closes (1011): the line typed meanwhile is held through
    # the reconnect's back-off, never sent on the closed connection, and goes out once the new
    # connection's binding and replay let it out.
    history = (user_said("old query"), {"type": "agent_message", "message": "OLD ANSWER"})
    agent = start_agent([
        [metadata(is_new=False), send(*history), close(1011, "server error")],
        [metadata(is_new=False), send(*history, {"type": "complete"}), ECHO],
    ])
    result = session(agent, "hello\n", "--thread-id", "t-lost", timeout=40)
    assert result.returncode == 0, result
    assert "Connection lost. Reconnecting (attempt 1/3)..." in result.stdout, result
    assert "echo: hello" in result.stdout and "Traceback" not in result.stderr, result
    settled_frames(agent)
    first, second = agent.connections
    assert first.frames == []
    assert [f.get("query", f["type"]) for f in second.frames] == ["hello", "terminate"]


# A close that reads as a rejected token refreshes the run's saved login (the token given is the one
# saved) before the reconnect. A close code is read as a number: 4010 holds the digits 401 but refuses
# nothing, so that loss is an ordinary one, whatever its text quotes, and the reconnect keeps the token.
@pytest.mark.parametrize("code, reason, thread_id, refreshed", [
    (1008, "token expired", "t-auth", True),
    (4010, "going away", "t-4010", False),
], ids=["1008-token-expired", "4010-holds-401"])
def test_a_lost_connection_refreshes_the_token_only_when_its_close_rejects_it(
        session, start_agent, user_service_env, saved_login, code, reason, thread_id, refreshed):
    login = saved_login(user_service_env, "u-int", access=session.token)
    agent = start_agent([
        [metadata(thread_id=thread_id), wait_query(), close(code, reason)],
        [metadata(is_new=False), ECHO],
    ])
    result = session(agent, "first\nsecond\n", timeout=40)
    assert result.returncode == 0, result
    saved = login.now()
    first, second = agent.connections
    assert first.params["userToken"] == session.token
    if refreshed:
        assert saved["accessToken"] != session.token
        assert second.params["userToken"] == saved["accessToken"]
        assert second.params["thread_id"] == thread_id
    else:
        assert user_service_env.requests_to("web/oauth/refresh.do") == []
        assert login.path.read_text() == login.text
        assert second.params["userToken"] == session.token
    assert "echo: second" in result.stdout
    # The reconnect (after the refresh, when there is one) counts against the budget, with its back-off.
    assert "Connection lost. Reconnecting (attempt 1/3)..." in result.stdout


def test_a_close_whose_code_holds_401_that_no_reconnect_repairs_is_a_network_failure(session, start_agent):
    agent = start_agent([[metadata(thread_id="t-4010"), wait_query(), close(4010, "going away")],
                         [reject(500, "down")]])
    result = session(agent, "first\nsecond\n", "--debug", timeout=60)
    assert result.returncode == 1, result
    assert "Failed to reach the websocket endpoint." in result.stdout, result
    assert "Authentication failed." not in result.stdout and "Refresh the user token" not in result.stdout
    assert "received 4010 (private use) going away" in result.stdout


def test_refused_login_without_refresh_ends_the_session_at_once(session, start_agent, user_service_env):
    # A close that refuses the login and no saved credentials: no refresh, no reconnect attempts. The
    # plain reader still waits on an open standard input, and the run must not wait for it.
    agent = start_agent([[metadata(), wait_query(), close(4401, "")]])
    cmd = [*session.command, "--url", agent.url, "--token", session.token, "--user-id", "u-int"]
    with running(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        proc.stdin.write("first\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 1, (out, err)  # the session ended through a failure
    assert "Authentication failed." in out
    assert "Connection lost" not in out
    assert "Traceback" not in err
    assert len(agent.connections) == 1


@pytest.mark.skipif(os.name == "nt", reason="POSIX descriptors")
def test_unreadable_standard_input_ends_the_session_with_one_line(user_service_env, start_agent, tmp_path):
    """Descriptor 0 open for writing only (nohup leaves standard input so when the terminal is gone):
    the read fails; the run names the error in one line and ends with status 1."""
    token, _ = user_service_env.issue_tokens("u-int")
    agent = start_agent([[metadata(), ECHO]])
    with open(os.devnull, "wb") as write_only:
        done = subprocess.run([*orvelo_command(tmp_path), "--url", agent.url, "--token", token],
                              stdin=write_only, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done
    assert done.stderr == "orvelo: [Errno 9] Bad file descriptor: 'standard input'\n", done
    assert "CLI invocation failed" not in done.stdout and "Check the CLI arguments" not in done.stdout, done
    assert settled_frames(agent) == [{"type": "terminate"}]


def test_lost_connection_no_reconnect_repairs_ends_the_piped_session_with_status_1(session, start_agent):
    # The lines after the loss are never sent: the caller must not read the run as a success.
    agent = start_agent([[metadata(thread_id="t-gone"), wait_query(), drop()], [reject(500, "down")]])
    result = session(agent, "first\nsecond\n", timeout=60)
    assert result.returncode == 1, result
    assert "Connection lost. Reconnecting (attempt 1/3)..." in result.stdout
    assert "Traceback" not in result.stderr
    assert [f.get("query") for f in agent.frames_of("query")] == ["first"]


def _running(session, agent, *extra):
    cmd = [*session.command, "--url", agent.url, "--token", session.token, "--user-id", "u-int", *extra]
    return running(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
def test_double_ctrl_c_terminates_and_exits_0(session, start_agent):
    agent = start_agent([[metadata(), ECHO]])
    with _running(session, agent) as proc:
        output = ProcessOutput(proc)
        output.wait_for("> ")  # the session is up and the reader waits for a line
        proc.send_signal(signal.SIGINT)
        output.wait_for("No active turn to interrupt. Press Ctrl+C again to exit.")
        proc.send_signal(signal.SIGINT)
        code, out, err = output.finish()
    assert code == 0, (out, err)
    assert "Exiting (double Ctrl+C)" in out
    assert agent.wait_frames(1, type="terminate", timeout=30)
    assert "Traceback" not in err



@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
def test_double_ctrl_c_during_a_turn_ends_without_the_session_clean_up(session, start_agent):
    # The instant-messaging profile holds the answer back to the end of the turn. The second press
    # ends the process by its 0.15 s timer: the held answer is never printed, nothing follows the
    # notice, and the agent gets the handler's terminate frame only (no second one from a close).
    from kit.scripted_agent import hold
    generated = [{"type": "file_monitor", "file_type": "txt", "file_path": f"note{n}.txt", "content": "n"}
                 for n in (1, 2)]
    agent = start_agent([[metadata(), wait_query(), send(generated[0]), wait_frame("interrupt"),
                          send({"type": "agent_message", "message": "HELD ANSWER"}, generated[1]), hold()]])
    with _running(session, agent, "--query", "long job", "--config", '{"source": "openclaw"}') as proc:
        output = ProcessOutput(proc)
        output.wait_for("note1.txt")  # the turn is under way
        proc.send_signal(signal.SIGINT)
        output.wait_for("Interrupt sent. Press Ctrl+C again to exit.")
        output.wait_for("note2.txt")  # the answer has arrived and is held
        pressed = time.monotonic()
        proc.send_signal(signal.SIGINT)
        code = proc.wait(30)
        took = time.monotonic() - pressed
        code, out, err = output.finish()
    assert code == 0, (out, err)
    assert out.rstrip("\n").endswith("Exiting (double Ctrl+C)"), out
    assert "HELD ANSWER" not in out and "Traceback" not in err, (out, err)
    assert 0.12 <= took < 10, took
    assert [f["type"] for f in settled_frames(agent)] == ["query", "interrupt", "terminate"]


# The agent shows commentary once the query is in, so the test knows the turn is under way before
# it presses Ctrl+C.
INTERRUPTIBLE_TURN = [metadata(), wait_query(), send({"type": "commentary", "message": "working on it"}),
                      wait_frame("interrupt"), send({"type": "terminated"})]


# A stand-in for a platform whose event loop refuses signal handlers (as on Windows).
REFUSE_LOOP_SIGNAL_HANDLERS = ("import asyncio.unix_events as u\n"
                               "def refuse(self, sig, callback, *args):\n"
                               "    raise NotImplementedError\n"
                               "u._UnixSelectorEventLoop.add_signal_handler = refuse\n")


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
@pytest.mark.parametrize("loop_signal_handlers", ["taken", "refused"])
def test_ctrl_c_during_a_turn_sends_one_interrupt(session, start_agent, tmp_path, loop_signal_handlers):
    env = dict(os.environ)
    if loop_signal_handlers == "refused":
        env.update(site_patch_env(tmp_path / "no_loop_signals", REFUSE_LOOP_SIGNAL_HANDLERS))
    agent = start_agent([INTERRUPTIBLE_TURN])
    cmd = [*session.command, "--url", agent.url, "--token", session.token, "--user-id", "u-int", "--query", "long job"]
    with running(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                 env=env) as proc:
        output = ProcessOutput(proc)
        output.wait_for("working on it")
        proc.send_signal(signal.SIGINT)
        code, out, err = output.finish()
    assert code == 0, (out, err)
    assert "Interrupt sent. Press Ctrl+C again to exit." in out
    assert [f["type"] for f in settled_frames(agent)] == ["query", "interrupt", "terminate"]
    assert "Traceback" not in err


@pytest.mark.skipif(os.name == "nt", reason="pseudo-terminal")
def test_terminal_session_through_a_pty(user_service_env, start_agent, tmp_path):
    pexpect = pytest.importorskip("pexpect")
    from kit.pty_process import PtyProcess
    token, _ = user_service_env.issue_tokens("u-int")
    agent = start_agent([[metadata(thread_id="t-pty"), ECHO], [metadata(), ECHO]])
    env = dict(os.environ, ORVELO_DISABLE_PROMPT_SHELL="1", TERM="xterm-256color", COLUMNS="120")
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", token, "--user-id", "u-int"]
    with PtyProcess(cmd, env=env, dimensions=(40, 120)) as child:
        child.expect("> ")
        child.sendline("/thread")
        child.expect("thread_id=t-pty")
        child.sendline("hello there")
        child.expect("echo: hello there")
        child.expect("> ")
        child.sendline("/new")
        child.expect("started fresh session")
        child.sendline("/exit")
        child.expect(pexpect.EOF)
        assert child.wait(30) == 0
    settled_frames(agent)
    assert len(agent.connections) == 2
    # "/new" closed the first connection without a terminate frame; "/exit" terminated the second.
    assert [f.get("query", f["type"]) for f in agent.connections[0].frames] == ["hello there"]
    assert agent.connections[1].frames == [{"type": "terminate"}]


def test_line_whose_connection_drops_during_the_upload_goes_out_after_the_reconnect(session, start_agent,
                                                                                    file_service, tmp_path):
    attachment = tmp_path / "brief.txt"
    attachment.write_text("hello")
    agent = start_agent([[metadata(thread_id="t-up")], [metadata(is_new=False), ECHO]])
    box = {}

    def upload_after_the_drop(request):
        agent.drop_now()
        box["output"].wait_for("Connection lost. Reconnecting (attempt 1/3)...")
        return file_service._success_for(request)

    file_service.default_reply = upload_after_the_drop
    with _running(session, agent, "--file-api-url", file_service.base_url) as proc:
        box["output"] = ProcessOutput(proc)
        proc.stdin.write(f"/attach {attachment}\nwith the file\n")
        proc.stdin.close()
        code, out, err = box["output"].finish(timeout=60)
    assert code == 0, (out, err)
    assert "echo: with the file" in out and "Traceback" not in err, (out, err)
    settled_frames(agent)
    first, second = agent.connections
    assert [f.get("query", f["type"]) for f in first.frames] == []
    assert [f.get("query", f["type"]) for f in second.frames] == ["with the file", "terminate"]
    assert len(second.frames[0]["attachments"]) == 1


def test_failed_command_costs_one_line_and_the_shell_goes_on(session, start_agent):
    # "/interrupt" arrives while the dropped connection waits for its reconnect.
    agent = start_agent([[metadata(thread_id="t-f"), wait_query(), drop()], [metadata(is_new=False), ECHO]])
    result = session(agent, "first\n/interrupt\nsecond\n", timeout=40)
    assert result.returncode == 0, result
    assert result.stdout.count("command failed: ") == 1
    assert "echo: second" in result.stdout
    assert "Traceback" not in result.stderr


def test_query_after_new_session_is_not_held_for_good(session, start_agent):
    # After "/new" the fresh binding leaves the line held; the quiet timer opens it again.
    agent = start_agent([[metadata(), ECHO]])
    # A line held for good would keep the run waiting until the runner's time-out fails the test.
    result = session(agent, "/new\nhello\n", timeout=60)
    assert result.returncode == 0, result
    assert "echo: hello" in result.stdout
    settled_frames(agent)
    assert [f.get("query", f["type"]) for f in agent.connections[1].frames] == ["hello", "terminate"]


@pytest.mark.skipif(os.name == "nt", reason="pseudo-terminal")
def test_prompt_shell_waits_for_the_replayed_history(user_service_env, start_agent, tmp_path):
    pexpect = pytest.importorskip("pexpect")
    from kit.pty_process import PtyProcess
    token, _ = user_service_env.issue_tokens("u-int")
    history = ({"type": "agent_message", "message": "OLD HISTORY"}, {"type": "complete"})
    agent = start_agent([[metadata(is_new=False), send(*history), ECHO]])
    env = dict(os.environ, TERM="xterm-256color")
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", token, "--user-id", "u-int",
           "--thread-id", "t-old"]
    with PtyProcess(cmd, env=env, dimensions=(40, 120)) as child:
        child.expect("OLD HISTORY")
        shown = time.monotonic()
        child.expect("> ")
        held = time.monotonic() - shown
        child.sendline("hello")
        child.expect("echo: hello")
        child.sendline("/exit")
        child.expect(pexpect.EOF)
        assert child.wait(30) == 0
    # The line came back only once the replay had been quiet for 0.75 s (how much later it was drawn
    # depends on the machine's load; a line that never came back fails the expect above).
    assert held >= 0.5
    assert [f.get("query", f["type"]) for f in settled_frames(agent)] == ["hello", "terminate"]


@pytest.mark.skipif(os.name == "nt", reason="pseudo-terminal")
def test_instant_messaging_caller_on_a_terminal_gets_plain_output(user_service_env, start_agent, tmp_path):
    pexpect = pytest.importorskip("pexpect")
    from kit.pty_process import PtyProcess
    token, _ = user_service_env.issue_tokens("u-int")
    agent = start_agent([[metadata(thread_id="t-im"), ECHO]])
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", token, "--user-id", "u-int",
           "--query", "hi", "--config", '{"source": "openclaw"}']
    with PtyProcess(cmd, env=dict(os.environ, TERM="xterm-256color")) as child:
        child.expect(pexpect.EOF)
        assert child.wait(30) == 0
    assert "echo: hi" in child.before
    assert "\x1b[" not in child.before          # no styling, no live status
    assert "thread_id=t-im" not in child.before  # the instant-messaging profile shows no session notice


@pytest.mark.skipif(os.name == "nt", reason="pseudo-terminal")
@pytest.mark.parametrize("hide", [False, True])
def test_rich_one_shot_on_a_terminal_ends_with_the_thread_hint(user_service_env, start_agent, tmp_path, hide):
    pexpect = pytest.importorskip("pexpect")
    from kit.pty_process import PtyProcess
    import re
    token, _ = user_service_env.issue_tokens("u-int")
    agent = start_agent([[metadata(thread_id="t-rich"), ECHO]])
    extra = ["--hide-session-details"] if hide else []
    cmd = [*orvelo_command(tmp_path), "--url", agent.url, "--token", token, "--user-id", "u-int", "--query", "hi",
           *extra]
    with PtyProcess(cmd, env=dict(os.environ, TERM="xterm-256color"), dimensions=(40, 200)) as child:
        child.expect(pexpect.EOF)
        assert child.wait(30) == 0
    seen = re.sub(r"\x1b\[[0-?]*[ -/]*[@-~]", "", child.before)
    assert "echo: hi" in seen
    hint = "thread_id=t-rich | reuse with --thread-id t-rich or /resume t-rich"
    assert (hint in seen) is not hide


@pytest.mark.skipif(os.name == "nt", reason="pseudo-terminal")
def test_double_ctrl_c_takes_the_live_plan_region_down(start_agent):
    # The process ends without its exit hooks: the plan region must be stopped before, or the
    # terminal is left with a hidden cursor. The agent stalls once the interrupt arrives, so the
    # session's own clean-up (its closing handshake) cannot finish before the exit.
    from kit.pty_shell import PtyShell, keys
    plan = {"type": "collection_plan", "current_step_index": 1,
            "plan": {"steps": [{"step_index": 1, "description": "Collect shops"},
                               {"step_index": 2, "description": "Rank products"}]}}

    def stall_the_agent(conn):
        time.sleep(5)  # blocks the agent's own loop: no closing handshake meanwhile
        return {"type": "step_progress"}

    agent = start_agent([[metadata(thread_id="t-plan"), replies(send(plan), wait_frame("interrupt"),
                                                                 send(stall_the_agent))]])
    with PtyShell.start("--url", agent.url, "--token", "tok-plan", "--user-id", "u-int") as shell:
        shell.expect_text("type / for commands", timeout=30)
        shell.send_line("plan it")
        shell.expect_text("Rank products", timeout=30)
        shell.send(keys.CTRL_C)
        shell.expect_text("Interrupt sent. Press Ctrl+C again to exit.", timeout=30)
        shell.send(keys.CTRL_C)
        shell.expect_text("Exiting (double Ctrl+C)", timeout=30)
        assert shell.expect_exit(timeout=30) == 0
        raw = shell.raw
    show, hide = raw.rfind("\x1b[?25h"), raw.rfind("\x1b[?25l")
    assert show > hide >= 0, repr(raw[-400:])
    assert agent.wait_frames(1, type="terminate", timeout=30)
