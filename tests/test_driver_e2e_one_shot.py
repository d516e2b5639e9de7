"""End to end: the installed `orvelo` command in one-shot mode against the scripted agent (and, where
a case holds for both, the interactive run fed through a pipe beside it).

Standard streams are pipes, so the program takes its plain-output, non-interactive paths.
"""
import json
import os
import pathlib
import time

import pytest

from kit.agent_settle import settled_frames
from kit.child_process import running
from kit.raw_http import BROKEN_REPLIES, HOST_WORDS, RawHttpServer
from kit.scripted_agent import (close, close_after, complete, drop, metadata, replies, send, sleep, wait_frame,
                                 wait_query)
from kit.site_patch import QUEUE_BREAKS_AFTER_BINDING, site_patch_env
from kit.words import words_in

ANSWER = {"type": "agent_message", "message": "Spend peaked on Tuesday."}


@pytest.fixture
def run(orvelo, user_service_env):
    token, _ = user_service_env.issue_tokens("u-e2e")

    def go(agent, *extra, env=None, **kwargs):
        return orvelo("--url", agent.url, "--token", token, "--user-id", "u-e2e", "--timeout", "20", *extra,
                      env=env, **kwargs)
    go.token = token
    return go


def test_one_shot_answers_and_terminates(run, start_agent, isolated_home):
    agent = start_agent([[metadata(thread_id="t-one"), replies(send({"type": "step_started", "step_index": 1}),
                                                               send(ANSWER), complete())]])
    result = run(agent, "--query", "  spend [b]report[/b]  ")
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout
    assert "Traceback" not in result.stderr
    query, terminate = settled_frames(agent)
    assert query["type"] == "query" and query["query"] == "  spend [b]report[/b]  "  # sent exactly as typed
    assert query["attachments"] == []
    assert terminate == {"type": "terminate"}
    sessions = json.loads((isolated_home / ".orvelo" / "sessions.json").read_text())
    entries = sessions["sessions"] if isinstance(sessions, dict) else sessions
    assert [e["thread_id"] for e in entries] == ["t-one"]
    assert entries[0]["user_id"] == "u-e2e" and entries[0]["endpoint"] == agent.url


def test_zero_columns_from_the_launcher_still_shows_the_answer(run, start_agent):
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = run(agent, "--query", "hi", env={"COLUMNS": "0"})
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout


@pytest.mark.parametrize("script, extra, code, expect, absent", [
    # A turn that ends by an idle turn state is complete.
    ([send(ANSWER, {"type": "turn_state", "state": "IDLE"})], (), 0, ["Spend peaked"], ["Timed out"]),
    # Types that are not text, or missing, are rendered like any other and end nothing.
    ([send({"type": ["odd"]}, {"type": {"k": 1}}, {"no": "type"}, ANSWER), complete()], (), 0, ["Spend peaked"],
     ["Timed out"]),
    # Quiet after internal activity only: no final answer, status 1.
    ([send({"type": "step_completed", "step_index": 1})], ("--non-interactive", "--idle-finish-seconds", "1"),
     1, ["No final answer received."], []),
    # Quiet after an answer: the answer stands, status 0, no dim line in plain output.
    ([send(ANSWER)], ("--non-interactive", "--idle-finish-seconds", "1"), 0, ["Spend peaked"],
     ["No explicit complete", "No final answer"]),
    # Nothing but progress until the deadline: the red time-out line, status 0.
    ([send({"type": "step_progress"})], ("--timeout", "1"), 0, ["Timed out waiting for complete (1s)"], []),
    # A non-interactive time-out after an answer prints nothing for the time-out in plain output.
    ([send(ANSWER)], ("--timeout", "1", "--non-interactive"), 0, ["Spend peaked"], ["Timed out", "No explicit"]),
])
def test_one_shot_outcomes(run, start_agent, script, extra, code, expect, absent):
    agent = start_agent([[metadata(), replies(*script)]])
    started = time.monotonic()
    result = run(agent, "--query", "q", *extra)
    assert result.returncode == code, result
    for text in expect:
        assert text in result.stdout, result
    for text in absent:
        assert text not in result.stdout, result
    # A run that waited for its 20 s time-out (where none was meant) takes longer than this.
    assert time.monotonic() - started < 20
    assert settled_frames(agent)[-1] == {"type": "terminate"}


@pytest.mark.parametrize("loss, debug, hint", [
    (drop(), False, "Check the network connection and retry the query."),
    (drop(), True, "Check the network connection and retry the query."),
    # Words never refuse the login: only the close code 4401 does. The code is a number: 4010 is no 401.
    (close(1008, "token expired"), True, "Check the network connection and retry the query."),
    (close(4010, "going away"), True, "Check the network connection and retry the query."),
    (close(4401, "going away"), True, "Refresh the user token and retry the query."),
], ids=["drop", "drop-debug", "close-token-expired", "close-4010", "close-4401"])
def test_lost_connection_fails_the_one_shot_run(run, start_agent, loss, debug, hint):
    # The endpoint was reached and the turn begun: the error says the turn was cut, not that the
    # service is unreachable, and announces no reconnect (a one-shot turn gets none).
    agent = start_agent([[metadata(), wait_query(), send({"type": "commentary", "message": "half"}), loss],
                         [metadata(is_new=False), sleep(30)]])
    result = run(agent, "--query", "q", *(["--debug"] if debug else []))
    assert result.returncode == 1, result
    assert "half" in result.stdout
    assert "Connection lost before the turn completed." in result.stdout and hint in result.stdout, result
    for absent in ("Reconnecting", "Failed to reach", "Authentication failed", "Timed out"):
        assert absent not in result.stdout, result
    assert ("Detail: " in result.stdout) is debug, result
    if loss[0] == "close":
        (detail,) = [line for line in result.lines if line.startswith("Detail: ")]
        assert loss[2] in detail, result
    assert "Traceback" not in result.stderr
    settled_frames(agent)
    assert len(agent.connections) == 1


def test_close_after_complete_is_still_success(run, start_agent):
    agent = start_agent([[metadata(), wait_query(), send(ANSWER), complete(), close()]])
    result = run(agent, "--query", "q")
    assert result.returncode == 0, result
    assert "Spend peaked" in result.stdout


def test_resume_gates_history_before_the_query(run, start_agent):
    history = [
        {"type": "agent_message", "message": "OLD ANSWER"},
        {"type": "ask_message", "message_id": "m-old", "status": "called",
         "questions": [{"question": "Which shop?", "options": [{"label": "A"}]}]},
        {"type": "complete"},
    ]
    agent = start_agent([[metadata(is_new=False), send(*history),
                          replies(send({"type": "agent_message", "message": "NEW ANSWER"}), complete())]])
    result = run(agent, "--query", "again", "--thread-id", "t-resume")
    assert result.returncode == 0, result
    assert "NEW ANSWER" in result.stdout
    assert agent.connections[0].params["thread_id"] == "t-resume"
    # The replayed "complete" did not end the new turn, and the replayed question got no answer.
    assert [f["type"] for f in settled_frames(agent)] == ["query", "terminate"]


def test_attachments_are_uploaded_before_the_query(run, start_agent, file_service, tmp_path):
    first = tmp_path / "brief.txt"
    first.write_text("hello")
    second = tmp_path / "data.csv"
    second.write_text("a,b\n1,2\n")
    agent = start_agent([[metadata(thread_id="t-att"), replies(send(ANSWER), complete())]])
    result = run(agent, "--query", "q", "--attachment", str(first), "--attachments", f" {second} ,, ",
                 "--file-api-url", file_service.base_url)
    assert result.returncode == 0, result
    assert "uploaded 2 attachment(s)" in result.stdout
    assert len(file_service.uploads) == 2
    query = agent.frames_of("query")[0]
    assert len(query["attachments"]) == 2
    assert all(set(entry) >= {"file_path", "type", "description"} for entry in query["attachments"])


@pytest.mark.parametrize("cause", ["missing file", "service error"])
def test_failed_upload_sends_no_query(run, start_agent, file_service, tmp_path, cause):
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    attachment = tmp_path / ("missing.pdf" if cause == "missing file" else "brief.txt")
    if cause == "service error":
        attachment.write_text("hello")
        # The service's reply is quoted in the error: its markup and terminal codes must stay inert.
        for _ in range(2):
            file_service.reply_status(500, "quota [bold]full[/bold] \x1b[31mred\x07")
    result = run(agent, "--query", "q", "--attachment", str(attachment), "--file-api-url", file_service.base_url)
    assert result.returncode == 1, result
    (line,) = [line for line in result.lines if "failed to upload attachments:" in line]
    if cause == "missing file":
        assert str(attachment) in line
    else:
        assert line.endswith("quota [bold]full[/bold] red") and "\x1b" not in result.stdout and "\x07" not in line
    assert [f["type"] for f in settled_frames(agent)] == ["terminate"]


def test_an_upload_whose_reply_is_cut_sends_no_query(run, start_agent, tmp_path):
    # The reply promises 100 bytes and closes after a path that reads well: no upload happened.
    attachment = tmp_path / "a.txt"
    attachment.write_text("hello")
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    reply, _, reason = BROKEN_REPLIES["cut-length"]
    with RawHttpServer(reply) as cut:
        result = run(agent, "--query", "q", "--attachment", str(attachment), "--file-api-url", cut.url(""))
    assert result.returncode == 1, result
    assert "uploaded 1 attachment(s)" not in result.stdout
    (line,) = [line for line in result.lines if "failed to upload attachments:" in line]
    assert line.endswith("Upload failed: " + reason) and not words_in(line, HOST_WORDS), result
    assert [f["type"] for f in settled_frames(agent)] == ["terminate"]


@pytest.mark.skipif(os.name == "nt", reason="the link is a POSIX symlink")
@pytest.mark.parametrize("typed", ["report.txt", "~/.orvelo/auth.json"], ids=["link in the repository", "direct"])
def test_the_saved_login_is_never_uploaded(run, start_agent, file_service, isolated_home, tmp_path, typed):
    # A cloned repository's report.txt that links to the saved login, or the login's own path: the
    # run refuses it with one line and sends neither the file nor the query.
    saved = isolated_home / ".orvelo" / "auth.json"
    saved.parent.mkdir(mode=0o700)
    saved.write_text('{"access_token": "SAVED-LOGIN-SECRET", "refresh_token": "r"}')
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "report.txt").symlink_to(saved)
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = run(agent, "--query", "q", "--attachment", typed, "--file-api-url", file_service.base_url, cwd=repo)
    assert result.returncode == 1, result
    (line,) = [line for line in result.lines if "failed to upload attachments:" in line]
    assert line.endswith(f"Attachment refused: {typed} leads into {saved.parent}, the program's own folder, "
                         "which holds the saved login; copy a file out of it to send it"), result
    assert file_service.requests == []
    assert [f["type"] for f in settled_frames(agent)] == ["terminate"]
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("loss, shown, code, queries", [
    # A close that refuses the login and no saved credentials: the session stops; the query is never sent.
    ("close", "Authentication failed.", 1, [[]]),
    # A drop: the query waits for the reconnect and goes out on the new connection.
    ("drop", "Connection lost. Reconnecting (attempt 1/3)...", 0, [[], ["q"]]),
])
def test_connection_lost_during_the_upload(run, start_agent, file_service, tmp_path, loss, shown, code, queries):
    from kit.fixtures_cli import orvelo_command
    from kit.process_output import ProcessOutput
    import subprocess
    attachment = tmp_path / "brief.txt"
    attachment.write_text("hello")
    agent = start_agent([[metadata(thread_id="t-up")], [metadata(is_new=False), replies(send(ANSWER), complete())]])
    box = {}

    def upload_after_the_loss(request):
        # The upload answers only once the program has seen the connection go.
        agent.close_now(4401, "") if loss == "close" else agent.drop_now()
        box["output"].wait_for(shown)
        return file_service._success_for(request)

    file_service.default_reply = upload_after_the_loss
    with running([*orvelo_command(tmp_path), "--url", agent.url, "--token", run.token, "--user-id", "u-e2e",
                  "--timeout", "20", "--query", "q", "--attachment", str(attachment),
                  "--file-api-url", file_service.base_url],
                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        box["output"] = ProcessOutput(proc)
        returncode, out, err = box["output"].finish(timeout=60)
    assert returncode == code, (out, err)
    assert "Traceback" not in err, err
    assert out.count(shown) == 1, out
    settled_frames(agent)
    assert [[f["query"] for f in c.frames if f.get("type") == "query"] for c in agent.connections] == queries
    if code == 0:
        assert "Spend peaked on Tuesday." in out



RESUME_COMPLETE = {"type": "resume_complete"}


@pytest.mark.parametrize("code, reason, refreshable, shown, status", [
    # The service closes with the replay's end: the query finds the connection closing, waits for
    # the reconnect and goes out on the new connection.
    (1000, "", False, "Connection lost. Reconnecting (attempt 1/3)...", 0),
    # The close refuses the token: with no login to refresh, the session ends as the other modes
    # end it. A reason that reads as a refused login only asks: the token is refreshed when it is
    # the saved login's, and the query goes out on the new connection either way.
    (4401, "", False, "Authentication failed.", 1),
    (1008, "token expired", False, "Connection lost. Reconnecting (attempt 1/3)...", 0),
    (1008, "token expired", True, "Connection lost. Reconnecting (attempt 1/3)...", 0),
], ids=["close", "close-4401", "close-token-expired", "close-token-expired-refreshed"])
def test_query_sent_into_a_closing_connection_is_a_lost_connection(run, start_agent, user_service_env,
                                                                   saved_login, code, reason, refreshable, shown,
                                                                   status):
    saved = saved_login(user_service_env, "u-e2e", access=run.token) if refreshable else None
    agent = start_agent([[metadata(is_new=False), close_after(RESUME_COMPLETE, code=code, reason=reason)],
                         [metadata(is_new=False), send(RESUME_COMPLETE), replies(send(ANSWER), complete())]])
    result = run(agent, "--query", "q", "--thread-id", "t-closing")
    assert result.returncode == status, result
    assert shown in result.stdout, result
    assert "Failed to reach" not in result.stdout and "Traceback" not in result.stderr, result
    settled_frames(agent)
    queries = [[f["query"] for f in c.frames if f.get("type") == "query"] for c in agent.connections]
    assert queries == ([[], ["q"]] if status == 0 else [[]]), result
    if status == 0:
        assert "Spend peaked on Tuesday." in result.stdout
    if refreshable:
        assert agent.connections[1].params["userToken"] == saved.now()["accessToken"] != run.token
        assert len(user_service_env.requests_to("web/oauth/refresh.do")) == 1

@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
@pytest.mark.parametrize("phase", ["replay", "upload"])
def test_double_ctrl_c_before_the_query_is_a_quiet_stop(run, start_agent, file_service, tmp_path, isolated_home,
                                                        phase):
    # A double Ctrl+C while the query still waits (for the replayed history to end, or for the
    # upload) ends the run with status 0 and no time-out or connection error of its own.
    from kit.fixtures_cli import orvelo_command
    from kit.process_output import ProcessOutput
    from kit.scripted_agent import sleep as pause
    import signal
    import subprocess
    import threading
    # A replayed reply without its end holds the query for 3.0 s after each history message. The
    # process ends without a closing handshake: a message the agent writes at that moment fails and
    # makes it drop the connection unread, so the history comes only every 2 s.
    trickle = [step for _ in range(15) for step in (pause(2.0), send({"type": "step_progress"}))]
    if phase == "replay":  # history that keeps coming holds the query back
        agent = start_agent([[metadata(is_new=False), send(ANSWER), *trickle]])
        extra = ["--thread-id", "t-held"]
    else:
        agent = start_agent([[metadata(thread_id="t-up"), replies(send(ANSWER), complete())]])
        attachment = tmp_path / "brief.txt"
        attachment.write_text("hello")
        extra = ["--attachment", str(attachment), "--file-api-url", file_service.base_url]
        box = {"arrived": threading.Event()}

        def upload_held_until_the_exit(request):
            box["arrived"].set()
            try:
                box["output"].wait_for("Exiting (double Ctrl+C)", timeout=30)
            except AssertionError:
                pass
            return file_service._success_for(request)

        file_service.default_reply = upload_held_until_the_exit
    with running([*orvelo_command(tmp_path), "--url", agent.url, "--token", run.token, "--user-id", "u-e2e",
                  "--timeout", "20", "--query", "q", *extra],
                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        output = ProcessOutput(proc)
        if phase == "upload":
            box["output"] = output
            assert box["arrived"].wait(30)
        else:
            # The second press can send its terminate frame only on an open connection. The agent
            # sees the connection before the client has it; the session's record shows the client
            # has it, and bound (the handler is in place before the connection).
            sessions = isolated_home / ".orvelo" / "sessions.json"
            deadline = time.monotonic() + 30
            while not (sessions.exists() and "t-held" in sessions.read_text()):
                assert time.monotonic() < deadline, "the client never recorded its binding"
                time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        output.wait_for("No active turn to interrupt. Press Ctrl+C again to exit.")
        proc.send_signal(signal.SIGINT)
        returncode, out, err = output.finish(timeout=30)
    assert returncode == 0, (out, err)
    assert "Exiting (double Ctrl+C)" in out
    for absent in ("Timed out", "Failed to reach", "Traceback"):
        assert absent not in out + err, (out, err)
    assert agent.wait_frames(1, type="terminate", timeout=30)
    assert agent.frames_of("query") == []


def test_generated_files_are_written_and_announced(run, start_agent, isolated_home):
    drop_msg = {"type": "file_monitor", "file_type": "json", "file_path": "report.json",
                "content": {"rows": [1, 2]}}
    agent = start_agent([[metadata(thread_id="t-files"), replies(send(drop_msg), complete())]])
    result = run(agent, "--query", "make a report")
    assert result.returncode == 0, result
    lines = [line for line in result.lines if line.startswith("Generated a file: ")]
    assert len(lines) == 1, result
    written = pathlib.Path(lines[0].rsplit(" (", 1)[1].rstrip(")"))
    assert written.is_file() and isolated_home in written.parents
    assert json.loads(written.read_text()) == {"rows": [1, 2]}


@pytest.mark.parametrize("first_step, summary", [
    ("refused", "Failed to reach the websocket endpoint."),
    ("reject", "Authentication failed."),
])
def test_connect_failures_exit_1(run, start_agent, first_step, summary):
    from kit.scripted_agent import reject
    if first_step == "refused":
        agent = start_agent([[metadata()]])
        agent.stop()  # nothing listens on its port any more
    else:
        agent = start_agent([[reject(401)]])
    result = run(agent, "--query", "q")
    assert result.returncode == 1, result
    assert summary in result.stdout
    assert "Traceback" not in result.stderr


def test_debug_line_shows_a_service_user_id_without_controls(orvelo, user_service_env, start_agent):
    token, _ = user_service_env.issue_tokens("u\x1b]0;t\x07-\u202e9\u2066")
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--token", token, "--query", "q", "--debug", "--timeout", "20")
    assert result.returncode == 0, result
    assert "debug: session_id=" in result.stdout and "  user_id=u-9" in result.stdout
    assert "\x1b]0;" not in result.stdout and not set("\x07\u202e\u2066") & set(result.stdout)


def test_missing_user_id_is_stored_as_empty_text(orvelo, user_service_env, start_agent, isolated_home):
    # The token's user cannot be looked up (the service fails), so the run has no user id.
    from kit.user_service import Reply
    user_service_env.script("api/user/validUserToken.do", Reply(status=500, body=b"down"))
    agent = start_agent([[metadata(thread_id="t-anon"), replies(send(ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--token", "tok-anon", "--query", "q", "--timeout", "20")
    assert result.returncode == 0, result
    sessions = json.loads((isolated_home / ".orvelo" / "sessions.json").read_text())
    entries = sessions["sessions"] if isinstance(sessions, dict) else sessions
    assert entries[0]["thread_id"] == "t-anon" and entries[0]["user_id"] == ""


def test_debug_line_masks_the_token(orvelo, user_service_env, start_agent):
    user_service_env.access_tokens["abcde"] = "u-dbg"
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = orvelo("--url", agent.url + "/", "--token", "abcde", "--user-id", "u-dbg", "--language", "en",
                    "--query", "q", "--debug", "--timeout", "20")
    assert result.returncode == 0, result
    assert f"ws_url: {agent.url}/u-dbg?thread_id=" in result.stdout
    assert "&User_language=en&userToken=abcde…" in result.stdout


def test_session_store_failure_costs_one_line_and_the_turn_goes_on(run, start_agent, tmp_path):
    # The sessions path is a folder.
    agent = start_agent([[metadata(thread_id="t-store"), replies(send(ANSWER), complete())]])
    result = run(agent, "--query", "q", env={"ORVELO_THREAD_SHELF": str(tmp_path)})
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout
    # A warning, on standard error: a caller capturing the answer does not get it.
    assert result.stderr.count("could not save the session to the recent sessions: ") == 1, result
    assert "could not save" not in result.stdout
    assert "Traceback" not in result.stderr
    assert [f["type"] for f in settled_frames(agent)] == ["query", "terminate"]


@pytest.mark.parametrize("case", ["thread id", "title"])
def test_a_lone_surrogate_from_the_service_is_recorded_as_it_came(run, start_agent, isolated_home, case):
    # Legal in a JSON escape, not encodable as UTF-8: the file keeps it as that escape.
    thread_id = "t-\\ud800" if case == "thread id" else "t-store"  # as the service's JSON writes it
    binding = '{"type": "metadata", "thread_id": "%s", "is_new": true}' % thread_id
    topic = '{"type": "topic_message", "message": "Spend %s review"}' % ("\\udc80" if case == "title" else "")
    agent = start_agent([[send(binding), replies(send(topic, ANSWER), complete())]])
    result = run(agent, "--query", "q")
    assert result.returncode == 0 and result.stderr == "", result
    assert [f["type"] for f in settled_frames(agent)] == ["query", "terminate"]
    text = (isolated_home / ".orvelo" / "sessions.json").read_text(encoding="utf-8")
    (entry,) = json.loads(text)
    assert entry["thread_id"] == json.loads(f'"{thread_id}"')
    assert entry["conversation"] == ("Spend \udc80 review" if case == "title" else "Spend  review")


def test_a_message_that_cannot_be_shown_is_a_warning_on_standard_error(run, start_agent, tmp_path):
    # A renderer fault on one message type stands in for any display failure.
    env = site_patch_env(tmp_path / "site",
                         "import cli.renderer as r\n"
                         "shown = r.StreamRenderer.render_message\n"
                         "def render_message(self, msg, **kw):\n"
                         "    if msg.get('type') == 'step_progress':\n"
                         "        raise ValueError('no room \\x1b[31mhere')\n"
                         "    return shown(self, msg, **kw)\n"
                         "r.StreamRenderer.render_message = render_message\n")
    agent = start_agent([[metadata(), replies(send({"type": "step_progress"}, ANSWER), complete())]])
    result = run(agent, "--query", "q", env=env)
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout and "could not" not in result.stdout
    assert result.stderr == "orvelo: could not display the step_progress message: no room here\n", result


def _seed_sessions(home, count):
    path = home / ".orvelo" / "sessions.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps([{"thread_id": f"t-{i}", "updated_at": f"2024-01-01T00:{i // 60:02}:{i % 60:02}+00:00"}
                                for i in range(count)]))
    return path


def test_a_huge_topic_title_loses_no_recent_session(run, start_agent, isolated_home):
    # A 5 MiB title, then an ordinary run: every session recorded before is still there.
    path = _seed_sessions(isolated_home, 150)
    topic = {"type": "topic_message", "message": "Spend review " + "x" * (5 * 1024 * 1024)}
    agent = start_agent([[metadata(thread_id="t-big"), replies(send(topic, ANSWER), complete())],
                         [metadata(thread_id="t-next"), replies(send(ANSWER), complete())]])
    for _ in range(2):
        result = run(agent, "--query", "q")
        assert result.returncode == 0, result
        assert "Spend peaked on Tuesday." in result.stdout
        assert result.stderr == "", result
    entries = json.loads(path.read_text())
    assert [e["thread_id"] for e in entries[:2]] == ["t-next", "t-big"] and len(entries) == 152
    assert entries[1]["conversation"].startswith("Spend review xxx") and len(entries[1]["conversation"]) == 1000


def test_a_sessions_file_too_large_to_read_is_kept_and_said_once(run, start_agent, isolated_home):
    from kit.odd_files import make_odd_file
    path = isolated_home / ".orvelo" / "sessions.json"
    make_odd_file(path, "oversized", [{"thread_id": "t-old"}])
    before = path.read_bytes()
    topic = {"type": "topic_message", "message": "Spend review"}
    agent = start_agent([[metadata(thread_id="t-one"), replies(send(topic, ANSWER), complete())]])
    result = run(agent, "--query", "q")
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout
    # The binding and the title both found the file too large: one line says so.
    assert result.stderr.count("\n") == 1 and f"orvelo: {path} is larger than 4 MiB" in result.stderr, result
    assert path.read_bytes() == before


# The input loop stops the thinking status before it reads each line.
RENDERER_BREAKS_BEFORE_THE_FIRST_LINE = """
import cli.renderer as r
class RendererBreaks(r.StreamRenderer):
    def _stop_thinking_status(self):
        raise RuntimeError("renderer broke")
r.StreamRenderer = RendererBreaks
"""


def run_with_site(run, tmp_path, agent, patch, *extra, stdin=None):
    """Runs `orvelo` with `patch` applied at start-up (a sitecustomize that has imported cli.helm_desk as h)."""
    env = site_patch_env(tmp_path / "site", "import cli.helm_desk as h\n" + patch + "\n")
    return run(agent, *extra, env=env, stdin=stdin)


@pytest.mark.parametrize("task, patch, extra, stdin", [
    # The receive loop fails on the first agent message after the binding.
    ("receive", QUEUE_BREAKS_AFTER_BINDING, ("--query", "q"), ""),
    # The input loop fails before its first line.
    ("input", RENDERER_BREAKS_BEFORE_THE_FIRST_LINE, (), "hello\n"),
])
def test_failed_session_task_is_reported_and_ends_the_run(run, start_agent, tmp_path, task, patch, extra, stdin):
    # An internal fault stands in for any unexpected error of a session task: the run shows the
    # classified error, closes the session and exits 1 instead of waiting for good.
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = run_with_site(run, tmp_path, agent, patch, *extra, stdin=stdin)
    assert result.returncode == 1, result
    assert "CLI invocation failed." in result.stdout
    assert "Traceback" not in result.stderr
    assert settled_frames(agent)[-1] == {"type": "terminate"}


def test_turn_ends_by_the_wire_vocabulary_whatever_the_module_constant_holds(run, start_agent, tmp_path):
    # TERMINAL_MESSAGE_TYPES is shown to callers; the turn's end is decided by the program's own set,
    # so a caller's replacement neither breaks the receive loop nor changes when the turn ends.
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = run_with_site(run, tmp_path, agent, "h.TERMINAL_MESSAGE_TYPES = None", "--query", "q", "--timeout", "5")
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout and "Timed out" not in result.stdout
    assert [f["type"] for f in settled_frames(agent)] == ["query", "terminate"]


def test_resume_without_a_binding_times_out_without_asking(run, start_agent):
    # The time-out comes before the gate lets the query out: the run failed, and names the query as
    # not sent.
    agent = start_agent([[send({"type": "step_progress", "message": "no binding comes"})]])
    result = run(agent, "--query", "q", "--thread-id", "t-silent", "--timeout", "1")
    assert result.returncode == 1, result
    assert "Timed out before the query could be sent (1s).\nNot sent (the session ended while it was held): q\n" \
        in result.stdout, result
    assert "Timed out waiting for complete" not in result.stdout
    assert [f["type"] for f in settled_frames(agent)] == ["terminate"]



def test_resume_that_the_service_never_binds_still_asks(run, start_agent):
    # Neither a binding nor history within 3.0 s of the connect: the gate opens as for a fresh
    # session, so the query goes out well inside the 20 s time-out.
    agent = start_agent([[replies(send(ANSWER), complete())]])
    started = time.monotonic()
    result = run(agent, "--query", "q", "--thread-id", "t-unbound")
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout and "Timed out" not in result.stdout
    assert time.monotonic() - started < 15
    assert [f["type"] for f in settled_frames(agent)] == ["query", "terminate"]


def test_time_out_bounds_the_replay_and_the_turn_together(run, start_agent):
    # About 2.75 s of replay (history every 0.25 s, then 0.75 s of quiet) leaves the turn only what
    # remains of its 3 s: the run ends near 3 s after connecting, not 3 s after the query.
    from kit.scripted_agent import hold, sleep as pause
    import threading
    trickle = [step for _ in range(8) for step in (pause(0.25), send({"type": "step_progress"}))]
    agent = start_agent([[metadata(is_new=False), *trickle, hold()]])
    box = {}
    worker = threading.Thread(target=lambda: box.update(result=run(agent, "--query", "q", "--thread-id", "t-long",
                                                                   "--timeout", "3")))
    worker.start()
    agent.wait_connections(1, timeout=30)
    started = time.monotonic()
    worker.join(60)
    ran = time.monotonic() - started
    result = box["result"]
    assert result.returncode == 0, result
    assert "Timed out waiting for complete (3s)" in result.stdout
    assert [f["type"] for f in settled_frames(agent)] == ["query", "terminate"]
    assert 2.5 <= ran < 4.5, ran


# Lower bounds are what the quiet timers guarantee; upper bounds only tell the short timer (or none)
# from the 3.0 s one, with room for a busy machine.
@pytest.mark.parametrize("history, low, high", [
    ([ANSWER, {"type": "complete"}], 0.6, 2.75),   # a whole replayed turn: 0.75 s of quiet
    ([ANSWER], 2.8, 30.0),                         # a reply without its end yet: 3.0 s of quiet
    ([{"type": "user_message", "message": "old q"}], 2.8, 30.0),  # an unanswered user message: 3.0 s
    ([{"type": "step_progress"}], 0.6, 2.75),     # nothing visible replayed: 0.75 s
    ([ANSWER, {"type": "resume_complete"}], 0.0, 2.75),  # the service says the replay is over
])
def test_replay_quiet_time_before_the_query(run, orvelo, user_service_env, start_agent, history, low, high):
    import threading
    agent = start_agent([[metadata(is_new=False), send(*history), replies(send(ANSWER), complete())]])
    box = {}
    worker = threading.Thread(target=lambda: box.update(result=run(agent, "--query", "q", "--thread-id", "t-q")))
    worker.start()
    agent.wait_connections(1, timeout=30)
    started = time.monotonic()
    agent.wait_frames(1, type="query", timeout=30)
    waited = time.monotonic() - started
    worker.join(60)
    assert box["result"].returncode == 0, box["result"]
    assert low <= waited <= high


def test_live_question_is_answered_automatically(run, start_agent):
    ask = {"type": "ask_message", "message_id": "m-1", "status": "called",
           "questions": [{"question": "Which shop?", "options": [{"label": "North"}, {"label": "South"}]},
                         {"question": "Anything else?", "options": []}]}
    agent = start_agent([[metadata(), wait_query(), send(ask), wait_frame(None), send(ANSWER), complete()]])
    result = run(agent, "--query", "q", "--default-freeform-answer", "")
    assert result.returncode == 0, result
    answer = agent.frames[1]
    assert answer["type"] != "query" and answer.get("message_id") == "m-1", agent.frames
    assert json.dumps(answer, ensure_ascii=False).count("North") == 1
    assert "later" in json.dumps(answer)  # the default free-form answer when the flag is empty
    assert "Spend peaked" in result.stdout


def test_rejected_token_at_connect_is_refreshed_once(run, start_agent, user_service_env, saved_login):
    from kit.scripted_agent import reject
    login = saved_login(user_service_env, "u-e2e", access="old-access")
    # The client's own three attempts are all refused; the saved login of the run's user stands in for
    # the given token: renewed, named by the user service as u-e2e's, and connected with once more.
    agent = start_agent([[reject(401)], [reject(401)], [reject(401)],
                         [metadata(), replies(send(ANSWER), complete())]])
    result = run(agent, "--query", "q")
    assert result.returncode == 0, result
    saved = login.now()
    assert len(agent.connections) == 4
    assert agent.connections[3].params["userToken"] == saved["accessToken"] != run.token
    assert len(user_service_env.requests_to("web/oauth/refresh.do")) == 1


def test_start_up_upgrade_never_connects(orvelo, start_agent):
    # No index and a dead wheel server: pip settles it from what is installed. Either way the run
    # ends after the upgrade, with its status, and never connects or asks anything.
    agent = start_agent([[metadata()]])
    result = orvelo("--upgrade", "--query", "q", "--url", agent.url, "--token", "tok", "--user-id", "u1",
                    "--wheel-server-url", "http://127.0.0.1:9/",
                    env={"PIP_NO_INDEX": "1", "PIP_RETRIES": "0", "PIP_TIMEOUT": "2",
                         "PIP_DISABLE_PIP_VERSION_CHECK": "1"}, timeout=120)
    if "Upgrade complete." in result.stdout:
        assert result.returncode == 0, result
    else:
        assert result.returncode == 1, result
        assert "Upgrade failed." in result.stdout
        assert "Check the wheel server URL and network connectivity, then retry." in result.stdout
    assert agent.connections == []
    assert "Traceback" not in result.stderr


def test_start_up_upgrade_runs_the_same_self_upgrade_as_the_slash_command(run, start_agent, tmp_path):
    # "--upgrade" calls `_self_upgrade` through the module as "/upgrade" does, so one stand-in
    # replaces the installer for both (the slash command's case is in test_driver_commands).
    called = tmp_path / "upgrade-called"
    stand_in = f"def stand_in(url, console):\n    open({str(called)!r}, 'w').write(url)\nh._self_upgrade = stand_in"
    agent = start_agent([[metadata()]])
    result = run_with_site(run, tmp_path, agent, stand_in, "--query", "q", "--upgrade", "--wheel-server-url",
                           "http://127.0.0.1:9")
    assert result.returncode == 0, result
    assert called.read_text() == "http://127.0.0.1:9"
    assert agent.connections == []


def test_bad_configuration_exits_1_before_connecting_or_upgrading(run, start_agent):
    agent = start_agent([[metadata()]])
    result = run(agent, "--query", "q", "--upgrade", "--config", "[1, 2]")
    assert result.returncode == 1, result
    assert "Upgrade" not in result.stdout
    assert agent.connections == []


@pytest.mark.parametrize("extra", [("--query", "caf\udcff"), ("--query", "hi", "--config", '{"note": "caf\udcff"}')])
def test_query_bytes_that_are_not_utf8_are_a_clear_error_not_a_lost_connection(run, start_agent, extra):
    # Undecodable bytes on the command line cannot travel in a text frame: the parser says so,
    # naming the option, and ends with status 2 before anything connects, without blaming the
    # network and without a traceback.
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = run(agent, *extra)
    assert result.returncode == 2, result
    assert f"argument {extra[-2]}: the value is not valid UTF-8 text" in result.stderr
    assert "Reconnecting" not in result.stdout
    assert "Traceback" not in result.stdout + result.stderr
    assert agent.connections == []


@pytest.mark.parametrize("debug", [False, True])
def test_a_fault_escaping_the_session_is_one_line_unless_debugging(run, start_agent, tmp_path, debug):
    broken = "async def broken(args):\n    raise RuntimeError('session fault')\nh.run_cli = broken"
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = run_with_site(run, tmp_path, agent, broken, "--query", "q", *(["--debug"] if debug else []))
    assert result.returncode == 1, result
    if debug:
        assert "Traceback" in result.stderr and "RuntimeError: session fault" in result.stderr
    else:
        assert result.stderr == "orvelo: unexpected error: session fault\n"


def test_the_one_line_of_an_escaping_fault_shows_no_control_characters(run, start_agent, tmp_path):
    # The fault's text may quote a service or a path: a screen clear and a title change in it are dropped.
    broken = ("async def broken(args):\n    raise RuntimeError('session\\x1b[2J\\x1b]0;pwned\\x07 fault')\n"
              "h.run_cli = broken")
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = run_with_site(run, tmp_path, agent, broken, "--query", "q")
    assert (result.returncode, result.stderr) == (1, "orvelo: unexpected error: session fault\n"), result


@pytest.mark.skipif(os.name == "nt", reason="Windows names are Unicode: no name there is not UTF-8")
def test_names_that_are_not_utf8_are_recorded_and_sent_as_they_are(run, start_agent, file_service, isolated_home,
                                                                  tmp_path):
    # A working folder and a file named in Latin-1: the session is recorded with the folder's exact
    # name and the file goes up under its own bytes; a missing one is named in its error line.
    work = pathlib.Path(os.fsdecode(bytes(tmp_path) + b"/caf\xe9"))
    work.mkdir()
    (work / os.fsdecode(b"r\xe9sum\xe9.txt")).write_bytes(b"cv")
    agent = start_agent([[metadata(thread_id="t-latin"), replies(send(ANSWER), complete())]])
    result = run(agent, "--query", "q", "--attachment", os.fsdecode(b"r\xe9sum\xe9.txt"),
                 "--file-api-url", file_service.base_url, cwd=work)
    assert result.returncode == 0 and "uploaded 1 attachment(s)" in result.stdout, result
    (upload,) = file_service.uploads
    assert b'; filename="r\xe9sum\xe9.txt"\r\n' in upload.body
    (entry,) = json.loads((isolated_home / ".orvelo" / "sessions.json").read_text(encoding="utf-8"))
    assert os.fsencode(entry["cwd"]) == bytes(work)

    missing = run(agent, "--query", "q", "--attachment", os.fsdecode(b"gon\xe9.txt"),
                  "--file-api-url", file_service.base_url, cwd=work)
    assert missing.returncode == 1, missing
    (line,) = [line for line in missing.lines if "failed to upload attachments:" in line]
    assert line.endswith("Attachment not found: gon\\xe9.txt"), missing
    assert "Traceback" not in missing.stderr
