"""Words ask, a status decides. A service's sentence (the account lookup's failure-code message, a
file service 403 body, the agent's close reason) asks at most for one refresh of a saved login before
the next try; it never ends a session or a run. A wrong reading costs one refresh and one more lookup,
upload or reconnect; a missed one costs the upload or a reconnect. Only a status or code (a 401
handshake, a 4401 close, a refused refresh) ends a session as a refused login."""
import json

import pytest

from kit.file_service import Reply as FileReply
from kit.saved_login import save_login
from kit.scripted_agent import close, complete, metadata, reject, replies, send, wait_query
from kit.side_by_side import Worlds, side_by_side
from kit.user_service import fail

GET_USER = "web/user/getUser.do"
REFRESH = "web/oauth/refresh.do"
RECONNECTING = "Connection lost. Reconnecting (attempt 1/3)..."
REFUSED = "Authentication failed."
ANSWER = {"type": "agent_message", "message": "Spend peaked on Tuesday."}
ECHO = replies(send(lambda conn: {"type": "agent_message", "message": f"echo: {conn.last_query['query']}"}),
               complete())

# (sentence, whether the auth marker test asks for a refresh (a close reason, a 403 body), whether
# the account lookup's message markers do). Both kinds: sentences that refuse the login and that
# refuse something else or nothing, quoted from reviews and invented, English and Chinese.
SENTENCES = [
    pytest.param("Session failed policy check: prompt contains disallowed content", False, False, id="policy"),
    pytest.param("Authentication failed: upstream model provider returned 401", True, False, id="upstream-401"),
    pytest.param("The GitHub API rejected the token", True, True, id="github-token"),
    pytest.param("\u767b\u5f55\u5931\u8d25\u6b21\u6570\u8fc7\u591a\uff0c\u8bf7\u7a0d\u540e\u518d\u8bd5", False, False,
                 id="zh-too-many-logins"),
    pytest.param("\u4f1a\u8bdd\u8fc7\u671f\u65f6\u95f4\u4e3a30\u5206\u949f", False, False, id="zh-session-30-min"),
    pytest.param("Unauthorized access", True, True, id="unauthorized-access"),
    pytest.param("token expired", True, True, id="token-expired"),
    pytest.param("\u7528\u6237\u672a\u767b\u5f55", True, True, id="zh-not-logged-in"),
    pytest.param("\u51ed\u8bc1\u5df2\u5931\u6548", True, True, id="zh-credential-no-longer-valid"),
    pytest.param("Your session has expired, please sign in again", False, False, id="session-expired"),
    pytest.param("max_tokens exceeded for model", True, True, id="max-tokens"),
    pytest.param("\u6a21\u578b\u7e41\u5fd9\uff0c\u8bf7\u7a0d\u540e\u518d\u8bd5", False, False, id="zh-model-busy"),
]
MODES = ["--token", "saved-login"]


def _login(mode, home, service):
    """The command-line words of the run's login, and its first token."""
    if mode == "--token":
        token, _ = service.issue_tokens("u-1")
        return ["--token", token], token
    return [], save_login(home, service).access


def _saved_access(home):
    return json.loads((home / ".orvelo" / "auth.json").read_text())["accessToken"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("sentence, asks, account_asks", SENTENCES)
def test_the_account_lookup_and_the_upload_refresh_at_most_once_and_the_run_goes_on(
        orvelo, user_service_env, file_service, start_agent, isolated_home, tmp_path, mode, sentence, asks,
        account_asks):
    login, token = _login(mode, isolated_home, user_service_env)
    saved = mode == "saved-login"
    user_service_env.script(GET_USER, fail(500, sentence))  # every lookup, the second one too
    file_service.reply(FileReply(status=403, body=sentence.encode(), content_type="text/plain"))  # the first only
    attachment = tmp_path / "report.csv"
    attachment.write_text("a,b\n")
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--query", "q", "--timeout", "20", "--attachment", str(attachment),
                    "--file-api-url", file_service.base_url, *login)
    assert REFUSED not in result.stdout and "invalid or expired" not in result.stdout
    # Words are heard once: after the account's words renewed the login and were said again, no line
    # has gone out since, so the upload's words ask for nothing more.
    upload_renews = saved and asks and not account_asks
    assert len(user_service_env.requests_to(REFRESH)) == saved * (account_asks or asks), result
    assert len(user_service_env.requests_to(GET_USER)) == 1 + saved * account_asks
    assert len(file_service.uploads) == 1 + upload_renews
    failed = [line for line in result.lines if "failed to upload attachments:" in line]
    assert bool(failed) is not upload_renews, result
    assert result.returncode == (1 if failed else 0), result  # a run whose query never went out failed
    assert ("Spend peaked on Tuesday." in result.stdout) is not bool(failed)  # a failed upload sends nothing
    (conn,) = agent.connections  # made after the lookup, before the upload
    assert (conn.params["userToken"] == token) is not (saved and account_asks)
    if upload_renews:
        assert file_service.uploads[-1].header("x-user-token") == _saved_access(isolated_home) != token
    assert "durudodu_account" not in json.dumps(agent.frames_of("query"))


# The sentences' rows wait out the reconnect's back-off: they run side by side (kit/side_by_side.py).
@pytest.mark.parametrize("mode", MODES)
def test_a_close_reason_costs_at_most_one_refresh_and_one_reconnect(start_agent, tmp_path, mode):
    def play(name, sentence):
        world = worlds.new(name)
        users = world.users
        asks = next(param.values[1] for param in SENTENCES if param.values[0] == sentence)
        login, token = _login(mode, world.home, users)
        saved = mode == "saved-login"
        agent = start_agent([[metadata(thread_id="t-words"), wait_query(), close(1008, sentence)],
                             [metadata(is_new=False), ECHO]])
        result = world.orvelo("--url", agent.url, *login, stdin="first\nsecond\n", timeout=40)
        assert result.returncode == 0, result
        assert "echo: second" in result.stdout and REFUSED not in result.stdout
        assert result.stdout.count(RECONNECTING) == 1, result
        assert len(users.requests_to(REFRESH)) == saved * asks
        first, second = agent.connections
        assert first.params["userToken"] == token
        renewed = saved and asks
        assert second.params["userToken"] == (_saved_access(world.home) if renewed else token)
        assert (second.params["userToken"] != token) is renewed

    with Worlds(tmp_path) as worlds:
        side_by_side(play, {param.id: param.values[0] for param in SENTENCES})


# A real refusal still ends the session in the login's words: a 401 on the handshake after a close
# whose words asked, a 4401 close, a refused refresh.
@pytest.mark.parametrize("mode, first_close, refresh_refused, reconnects, refreshes", [
    ("--token", close(1008, "token expired"), False, True, 0),
    ("saved-login", close(1008, "token expired"), False, True, 1),
    ("--token", close(1008, "Session failed policy check"), False, True, 0),
    ("--token", close(4401, ""), False, False, 0),
    ("saved-login", close(4401, ""), True, False, 1),
], ids=["words-then-401", "words-refreshed-then-401", "no-words-then-401", "4401", "4401-refresh-refused"])
def test_a_status_or_code_still_ends_the_session_as_a_refused_login(
        orvelo, user_service_env, start_agent, isolated_home, mode, first_close, refresh_refused, reconnects,
        refreshes):
    if mode == "--token":
        login = ["--token", user_service_env.issue_tokens("u-1")[0]]
    else:
        save_login(isolated_home, user_service_env, refresh="ref-unknown" if refresh_refused else None)
        login = []
    agent = start_agent([[metadata(thread_id="t-refused"), wait_query(), first_close], [reject(401)]])
    result = orvelo("--url", agent.url, *login, stdin="first\nsecond\n", timeout=60)
    assert result.returncode == 1, result
    assert REFUSED in result.stdout
    assert (RECONNECTING in result.stdout) is reconnects, result
    assert len(user_service_env.requests_to(REFRESH)) == refreshes
    assert all(c.status == 401 for c in agent.connections[1:]) and (len(agent.connections) > 1) is reconnects
    assert [f["query"] for f in agent.frames_of("query")] == ["first"]


def test_account_words_leave_the_decision_to_the_agents_handshake(orvelo, user_service_env, start_agent):
    token, _ = user_service_env.issue_tokens("u-1")
    user_service_env.script(GET_USER, fail(500, "token expired"))
    agent = start_agent([[reject(401)]])
    result = orvelo("--url", agent.url, "--token", token, "--query", "q", "--timeout", "20")
    assert result.returncode == 1, result
    assert REFUSED in result.stdout and "invalid or expired" not in result.stdout
    assert len(user_service_env.requests_to(GET_USER)) == 1
    assert agent.connections and all(c.status == 401 for c in agent.connections)


# A 403 body's words are read whole: a failure line quotes only its first 4096 characters.
@pytest.mark.parametrize("tail, asks", [(" your session token has expired", True), (" file type not allowed", False)],
                         ids=["words-past-the-quote", "none-past-the-quote"])
def test_a_403_body_asks_by_all_its_words(orvelo, user_service_env, file_service, start_agent, isolated_home,
                                          tmp_path, tail, asks):
    save_login(isolated_home, user_service_env)
    body = "<html>" + "x" * 5000 + tail + "</html>"
    file_service.reply(FileReply(status=403, body=body.encode(), content_type="text/html"))
    attachment = tmp_path / "report.csv"
    attachment.write_text("a,b\n")
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--query", "q", "--timeout", "20", "--attachment", str(attachment),
                    "--file-api-url", file_service.base_url)
    assert result.returncode == (0 if asks else 1), result  # the second upload's, or the failed one's
    assert len(user_service_env.requests_to(REFRESH)) == asks
    assert len(file_service.uploads) == 1 + asks
    assert ("Spend peaked on Tuesday." in result.stdout) is asks, result
