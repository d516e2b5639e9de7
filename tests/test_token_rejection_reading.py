"""A rejected token is read from what the service answered (its error status, its own message),
never from an address: services and an agent on ports whose number holds 401 or 403 that fail in
every other way cost no refresh and never read as an invalid token, while a true 401 or 403 still
does."""
import json

import pytest

import cli.oauth as oauth
from kit.file_service import FileService
from kit.file_service import Reply as FileReply
from kit.local_http import marked_port_socket
from kit.raw_http import RawHttpServer
from kit.scripted_agent import complete, metadata, reject, replies, send
from kit.saved_login import save_login
from kit.upload_session import save_refreshable_login, upload, upload_session
from kit.user_service import Reply, UserService, ok

VALIDATE = "api/user/validUserToken.do"
GET_USER = "web/user/getUser.do"
REFRESH = "web/oauth/refresh.do"
OVERSIZED = b'{"code": 200, "pad": "' + b"x" * (4 * 1024 * 1024) + b'"}'
ANSWER = {"type": "agent_message", "message": "Spend peaked on Tuesday."}


@pytest.fixture
def closed_marked_port():
    """A port whose number holds 401 (the digits both the user service's and the agent's rejection
    were once searched for), held so that nothing listens on it: connecting is refused."""
    with marked_port_socket(("401",)) as sock:
        yield sock.getsockname()[1]


@pytest.fixture
def marked_user_service():
    with UserService(marked_port=True) as service:
        yield service


@pytest.fixture
def marked_file_service():
    with FileService(marked_port=True) as service:
        yield service


def test_marked_ports_hold_the_digits():
    with UserService(marked_port=True) as service, marked_port_socket() as sock:
        for port in (service.port, sock.getsockname()[1]):
            assert "401" in str(port) or "403" in str(port)


# -- the user service's lookups ----------------------------------------------------------------

def _lookups(base):
    return {"user": lambda: oauth.fetch_user_id_from_token(base, "tok-1"),
            "account": lambda: oauth.fetch_durudodu_account(base, "u-1", "tok-1")}


@pytest.mark.parametrize("lookup", ["user", "account"])
@pytest.mark.parametrize("reply", [Reply(status=500, body=b"oops"), Reply(body=OVERSIZED), None,
                                   Reply(status=500, body=b"Unauthorized caller"),
                                   Reply(status=503, body=b"<p>request id 7f403a: try later</p>")],
                         ids=["500", "oversized", "unreachable", "500-unauthorized", "503-request-id"])
def test_a_lookup_that_fails_otherwise_is_no_rejection(marked_user_service, closed_marked_port, lookup, reply):
    base = marked_user_service.base_url
    if reply is None:
        base = f"http://127.0.0.1:{closed_marked_port}/orvelo/user/"
    else:
        marked_user_service.script(VALIDATE if lookup == "user" else GET_USER, reply)
    assert _lookups(base)[lookup]() is None


@pytest.mark.parametrize("lookup, prefix", [("user", "Token rejected by auth server. "),
                                            ("account", "Token rejected by user-info endpoint. ")])
@pytest.mark.parametrize("reply", [Reply(status=401, body=b"nope"), Reply(status=403, body=b"forbidden")],
                         ids=["401", "403"])
def test_a_true_rejection_on_a_marked_port_still_reads_as_one(marked_user_service, lookup, prefix, reply):
    marked_user_service.script(VALIDATE if lookup == "user" else GET_USER, reply)
    with pytest.raises(oauth.InvalidTokenError) as info:
        _lookups(marked_user_service.base_url)[lookup]()
    assert str(info.value).startswith(prefix + f"HTTP {reply.status} calling http://127.0.0.1:")


# -- the upload's one refresh ------------------------------------------------------------------

@pytest.mark.parametrize("reply, refreshed", [
    (FileReply(status=500, body=b"oops"), False),
    (FileReply(body=OVERSIZED), False),
    (None, False),  # unreachable
    (FileReply(status=500, body=b"token expired"), False),  # a 5xx body speaks of the service
    (FileReply(status=401, body=b"who are you"), True),
    (FileReply(status=403, body=b"token expired"), True),  # the service's own words in a 403 ask
    (FileReply(status=403, body=b"forbidden"), False),
], ids=["500", "oversized", "unreachable", "500-token-expired", "401", "403-token-expired", "403-forbidden"])
def test_an_upload_on_a_marked_port_is_retried_only_when_rejected(marked_file_service, closed_marked_port,
                                                                    user_service_env, tmp_path, reply, refreshed):
    base = marked_file_service.base_url if reply else f"http://127.0.0.1:{closed_marked_port}"
    save_refreshable_login(user_service_env)
    cfg, client, attachments = upload_session(base, user_service_env, tmp_path)
    if reply:
        marked_file_service.reply(reply)
    if refreshed:
        assert len(upload(cfg, client, attachments)) == 1
        assert cfg["token"] != "first-token" and client.config.user_token == cfg["token"]
    else:
        with pytest.raises(RuntimeError):
            upload(cfg, client, attachments)
        assert cfg["token"] == "first-token"
    assert len(user_service_env.requests_to(REFRESH)) == int(refreshed)
    if reply:
        assert len(marked_file_service.uploads) == 1 + int(refreshed)


# -- a run's start-up and connect, end to end ----------------------------------------------------

@pytest.mark.parametrize("reply", [Reply(status=500, body=b"oops"), Reply(body=OVERSIZED), None,
                                   Reply(status=503, body=b"<html><p>Service busy. Request id 9c403e71.</p></html>")],
                         ids=["500", "oversized", "unreachable", "503-request-id-holding-403"])
def test_a_start_up_whose_token_check_fails_otherwise_keeps_the_saved_login(
        orvelo, marked_user_service, closed_marked_port, start_agent, isolated_home, monkeypatch, reply):
    saved = save_login(isolated_home, marked_user_service).now()
    if reply is None:
        marked_user_service.stop()
        base = f"http://127.0.0.1:{closed_marked_port}/orvelo/user/"
        saved["oauth_base_url"] = base
        (isolated_home / ".orvelo" / "auth.json").write_text(json.dumps(saved))
    else:
        base = marked_user_service.base_url
        marked_user_service.script(VALIDATE, reply)
    monkeypatch.setenv("ORVELO_OAUTH_BASE_URL", base)
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--query", "q", "--timeout", "20")
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout
    assert "invalid or expired" not in result.stdout + result.stderr
    assert marked_user_service.requests_to(REFRESH) == []
    assert json.loads((isolated_home / ".orvelo" / "auth.json").read_text()) == saved
    assert agent.connections[0].params["userToken"] == saved["accessToken"]


@pytest.mark.parametrize("status", [401, 403])
def test_a_start_up_whose_token_is_rejected_on_a_marked_port_refreshes_once(
        orvelo, marked_user_service, start_agent, isolated_home, monkeypatch, status):
    saved = save_login(isolated_home, marked_user_service).now()
    marked_user_service.script(VALIDATE, Reply(status=status, body=b"no"), ok({"userId": "u-1"}))
    monkeypatch.setenv("ORVELO_OAUTH_BASE_URL", marked_user_service.base_url)
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--query", "q", "--timeout", "20")
    assert result.returncode == 0, result
    assert len(marked_user_service.requests_to(REFRESH)) == 1
    renewed = json.loads((isolated_home / ".orvelo" / "auth.json").read_text())
    assert renewed["refreshToken"] != saved["refreshToken"]
    assert agent.connections[0].params["userToken"] == renewed["accessToken"]


@pytest.mark.parametrize("agent_reply, summary, refreshes", [
    (None, "Failed to reach the websocket endpoint.", 0),  # nothing listens on the marked port
    (reject(401), None, 1),
], ids=["unreachable", "401"])
def test_a_connect_on_a_marked_port_refreshes_only_when_rejected(
        orvelo, user_service_env, closed_marked_port, start_agent, isolated_home, agent_reply, summary, refreshes):
    saved = save_login(isolated_home, user_service_env).now()
    if agent_reply is None:
        url = f"ws://127.0.0.1:{closed_marked_port}/api/v2/agent/ws/v3"
    else:
        agent = start_agent([[agent_reply]] * 3 + [[metadata(), replies(send(ANSWER), complete())]],
                            marked_port=True)
        url = agent.url
    result = orvelo("--url", url, "--query", "q", "--timeout", "20")
    assert len(user_service_env.requests_to(REFRESH)) == refreshes, result
    if summary:
        assert result.returncode == 1, result
        assert summary in result.stdout and "Authentication failed." not in result.stdout
        assert json.loads((isolated_home / ".orvelo" / "auth.json").read_text()) == saved
    else:
        assert result.returncode == 0, result
        assert "Spend peaked on Tuesday." in result.stdout


# -- a success reply or an address the program cannot use ------------------------------------------
# Their failure texts quote the reply or the address, which may hold any digits or words: they are
# shown as they are and never cost the saved login's refresh token.

UNDECODABLE = b"x" * 401 + b"\xff"  # the decoder's words name the position: "in position 401"


@pytest.mark.parametrize("reply, file_api_url, shown", [
    (FileReply(body=b"<html><p>upload token 0401 stored</p></html>"), None,
     "Upload returned non-JSON response: <html><p>upload token 0401 stored</p></html>"),
    (FileReply(body=b'{"path": "uploads/2024/0401/report.csv", "token_id": "t-7"}'), None,
     "Upload response missing relative_path: {'path': 'uploads/2024/0401/report.csv', 'token_id': 't-7'}"),
    (FileReply(body=UNDECODABLE), None, "'utf-8' codec can't decode byte 0xff in position 401: invalid start byte"),
    (None, "files-token.example", "unknown url type: 'files-token.example/api/v2/upload_attachment'"),
    (None, "http://127.0.0.1:x401", "nonnumeric port: 'x401'"),
], ids=["non-json", "no-relative-path", "not-utf8", "no-scheme", "port-no-number"])
def test_an_upload_the_program_cannot_read_or_send_keeps_the_saved_login(
        orvelo, user_service_env, file_service, start_agent, isolated_home, tmp_path, reply, file_api_url, shown):
    saved = save_login(isolated_home, user_service_env).now()
    if reply:
        file_service.reply(reply)  # a refresh and a second attempt would get the default success
    attachment = tmp_path / "report.csv"
    attachment.write_text("a,b\n")
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--query", "q", "--timeout", "20", "--attachment", str(attachment),
                    "--file-api-url", file_api_url or file_service.base_url)
    assert result.returncode == 1, result
    (line,) = [line for line in result.lines if "failed to upload attachments:" in line]
    assert line.endswith(shown), result
    assert "Authentication failed." not in result.stdout
    assert user_service_env.requests_to(REFRESH) == []
    assert json.loads((isolated_home / ".orvelo" / "auth.json").read_text()) == saved
    assert len(file_service.uploads) == (1 if reply else 0)


@pytest.mark.parametrize("url", ["ws://127.0.0.1:x401/api/v2/agent/ws/v3", "ws://127.0.0.1:xtoken/v3"])
def test_an_agent_address_that_cannot_be_used_keeps_the_saved_login(orvelo, user_service_env, isolated_home, url):
    saved = save_login(isolated_home, user_service_env).now()
    result = orvelo("--url", url, "--query", "q", "--timeout", "20")
    assert result.returncode == 1, result
    assert "Failed to reach the websocket endpoint." in result.stdout and "Authentication" not in result.stdout
    assert user_service_env.requests_to(REFRESH) == []
    assert json.loads((isolated_home / ".orvelo" / "auth.json").read_text()) == saved


# -- what a service says of something else ------------------------------------------------------
# A reply that is no refusal (a 3xx, another 4xx, a 5xx, one cut short or that is no HTTP) may hold
# any word or digits (a file's name, a redirect's target, a byte count): the upload fails by itself,
# and the saved login keeps its refresh token.

# A chunked reply whose connection ends after its first chunk of 401 bytes, before the last chunk.
CUT_SHORT = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n191\r\n"
             + b" " * 401 + b"\r\n")
NOT_HTTP = b"HTTP/1.1 2x0 token\r\nContent-Length: 0\r\n\r\n"
LONG_NUMBER_BODY = b'{"relative_path": ' + b"1" * 4401 + b"}"  # over the host's digit limit for an int
HUGE_NUMBER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % len(LONG_NUMBER_BODY) + LONG_NUMBER_BODY)


@pytest.mark.parametrize("reply, raw", [
    (FileReply(status=415, body=b"unsupported file type: tokenizer.json", content_type="text/plain"), None),
    (FileReply(status=302, body=b"Moved to http://127.0.0.1:4010/api/v2/upload_attachment",
               headers={"Location": "http://127.0.0.1:4010/api/v2/upload_attachment"}), None),
    (None, CUT_SHORT),
    (None, NOT_HTTP),
    (None, HUGE_NUMBER),
], ids=["415-file-name", "302-quoting-4010", "cut-short-at-401-bytes", "status-line-2x0-token", "4401-digits"])
def test_an_upload_failing_for_another_reason_keeps_the_saved_login(
        orvelo, user_service_env, file_service, start_agent, isolated_home, tmp_path, reply, raw):
    saved = save_login(isolated_home, user_service_env).now()
    attachment = tmp_path / "tokenizer.json"
    attachment.write_text("{}")
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    with RawHttpServer(raw or b"") as server:
        if reply:
            file_service.reply(reply)  # a refresh and a second attempt would get the default success
        base = server.url("").rstrip("/") if raw else file_service.base_url
        result = orvelo("--url", agent.url, "--query", "q", "--timeout", "20", "--attachment", str(attachment),
                        "--file-api-url", base)
    assert result.returncode == 1, result
    assert [line for line in result.lines if "failed to upload attachments:" in line], result
    assert "Authentication failed." not in result.stdout
    assert user_service_env.requests_to(REFRESH) == []
    assert json.loads((isolated_home / ".orvelo" / "auth.json").read_text()) == saved
