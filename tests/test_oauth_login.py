"""Browser login with PKCE, against the kit's user service and browser stand-in."""
import base64
import hashlib
import json
import re
import socket
import time
import urllib.parse

import pytest

import cli
import cli.oauth as oauth
from kit.raw_http import BROKEN_REPLIES, RawHttpServer, http_reply
from kit.user_service import Reply, fail, ok

POLL = "web/oauth/getTokenByCodeVerifier.do"


@pytest.fixture(autouse=True)
def quick_polls(monkeypatch):
    monkeypatch.setattr(oauth, "LOGIN_POLL_INTERVAL_SECONDS", 0.05)


# -- PKCE values -------------------------------------------------------------------------------

def test_verifier_challenge_and_state():
    verifiers = {oauth.generate_code_verifier() for _ in range(20)}
    states = {oauth.generate_state() for _ in range(20)}
    assert len(verifiers) == 20 and len(states) == 20
    alphabet = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    for verifier in verifiers:
        assert len(verifier) == 86 and set(verifier) <= alphabet
        challenge = oauth.generate_code_challenge(verifier)
        expected = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
        assert challenge == expected and len(challenge) == 43
    assert all(len(s) == 32 and set(s) <= alphabet for s in states)


@pytest.mark.parametrize("frontend, page", [
    ("https://f.example", "https://f.example/authLogin"),
    ("https://f.example/", "https://f.example/authLogin"),
    ("https://f.example/app/authLogin", "https://f.example/app/authLogin"),
    ("https://f.example/authLogin///", "https://f.example/authLogin"),
    ("https://f.example/AuthLogin", "https://f.example/AuthLogin/authLogin"),
])
def test_authorize_url_page(frontend, page):
    url = oauth.build_authorize_url(frontend, "orvelo-cli", "https://u/x/web/oauth/callback.do", "st", "ch")
    assert url == (page + "?client_id=orvelo-cli&response_type=code"
                   "&redirect_uri=https%3A%2F%2Fu%2Fx%2Fweb%2Foauth%2Fcallback.do"
                   "&state=st&scope=all&code_challenge=ch&code_challenge_method=S256")


def test_authorize_url_form_encoding():
    url = oauth.build_authorize_url("https://f", "id with space", "cb", "s~._-", "c", scope="a b/é")
    assert url == ("https://f/authLogin?client_id=id+with+space&response_type=code&redirect_uri=cb"
                   "&state=s~._-&scope=a+b%2F%C3%A9&code_challenge=c&code_challenge_method=S256")


# -- one poll ----------------------------------------------------------------------------------

def test_single_poll_request_and_not_ready(user_service):
    seen = []
    with pytest.raises(oauth._CodeVerifierNotReady, match="^authorization pending$"):
        oauth.get_token_by_code_verifier(user_service.base_url, "cid", "verifier-1", seen.append)
    [request] = user_service.requests
    assert (request.method, request.path, request.body) == (
        "POST", "/orvelo/user/" + POLL, b'{"codeVerifier": "verifier-1"}')
    assert seen == [{"code": 425, "message": "authorization pending"}]
    assert issubclass(oauth._CodeVerifierNotReady, Exception)
    assert not issubclass(oauth._CodeVerifierNotReady, oauth.InvalidTokenError)


@pytest.mark.parametrize("reply, outcome", [
    ({"code": "425", "msg": "wait"}, oauth._CodeVerifierNotReady),
    ({"code": 500, "accessToken": "top-level"}, "top-level"),
    (ok({"accessToken": "a1", "refreshToken": "r1", "expiresIn": 60}), "a1"),
    ({"code": 500, "message": "server trouble"}, RuntimeError),
])
def test_single_poll_reply_forms(user_service, reply, outcome):
    user_service.script(POLL, reply)
    if isinstance(outcome, str):
        tokens = oauth.get_token_by_code_verifier(user_service.base_url, "cid", "v")
        assert (tokens.access_token, tokens.oauth_base_url, tokens.client_id) == (outcome, user_service.base_url, "cid")
    else:
        with pytest.raises(outcome):
            oauth.get_token_by_code_verifier(user_service.base_url, "cid", "v")


@pytest.mark.parametrize("reply", [
    http_reply(json.dumps(ok({"accessToken": "from-a-cut-reply"})).encode(), length=False,
               headers={"Content-Length": "400"}),
    BROKEN_REPLIES["no-last-chunk"][0],
], ids=["cut-length", "no-last-chunk"])
def test_a_poll_whose_reply_is_cut_gives_no_tokens(reply):
    seen = []
    with RawHttpServer(reply) as cut:
        base = cut.url("/orvelo/user/")
        with pytest.raises(cli.ServiceRequestError) as info:
            oauth.get_token_by_code_verifier(base, "cid", "v", seen.append)
    assert str(info.value) == (f"Network error calling {base}{POLL}: "
                               "the connection broke off before the whole reply arrived")
    assert seen == []


# -- the whole login ---------------------------------------------------------------------------

def test_login_completed_in_browser(user_service_env, browser_login, auth_file):
    service = user_service_env
    shown, replies = [], []
    result = oauth.run_login_flow(service.base_url, "orvelo-cli", on_authorize_url=shown.append,
                                  on_poll_response=replies.append)
    assert shown == browser_login.urls == [result.authorize_url]
    assert result.redirect_uri == service.base_url + "web/oauth/callback.do"
    page, _, query = result.authorize_url.partition("?")
    assert page == service.frontend_url + "/authLogin"
    params = urllib.parse.parse_qs(query)
    assert params["redirect_uri"] == [result.redirect_uri] and params["client_id"] == ["orvelo-cli"]
    # The verifier that was polled matches the challenge the browser saw.
    polls = service.requests_to(POLL)
    verifier = polls[-1].json()["codeVerifier"]
    assert params["code_challenge"] == [oauth.generate_code_challenge(verifier)]
    assert replies[-1]["code"] == 200
    assert service.access_tokens[result.tokens.access_token] == "user-1"
    assert result.tokens.oauth_base_url == service.base_url and result.tokens.client_id == "orvelo-cli"
    assert json.loads(auth_file.read_text())["accessToken"] == result.tokens.access_token
    assert result.tokens.access_token not in repr(result)


def test_login_polls_until_ready(user_service, browser, auth_file):
    user_service.script(POLL, fail(425, "pending"), {"code": "425"}, Reply(status=425, body=b"{}"),
                        Reply(status=500, body=b"x"), {"code": 200, "data": {"nothing": 1}},
                        ok({"accessToken": "final", "refreshToken": "r"}))
    replies = []
    result = oauth.run_login_flow(user_service.base_url, "cid", frontend_base_url="http://f",
                                  timeout_seconds=30, on_poll_response=replies.append)
    assert result.tokens.access_token == "final"
    polls = user_service.requests_to(POLL)
    assert len(polls) == 6
    assert all(b.at - a.at >= 0.04 for a, b in zip(polls, polls[1:]))
    assert [r.get("code") for r in replies] == [425, "425", 200, 200]  # error statuses carry no reply object
    assert oauth.load_saved_tokens().access_token == "final"


def test_failing_poll_callback_counts_as_unsuccessful_poll(user_service, browser):
    user_service.script(POLL, ok({"accessToken": "t1"}), ok({"accessToken": "t2"}))
    calls = []

    def callback(reply):
        calls.append(reply)
        if len(calls) == 1:
            raise ValueError("callback trouble")

    result = oauth.run_login_flow(user_service.base_url, "cid", "http://f", on_poll_response=callback)
    assert result.tokens.access_token == "t2" and len(calls) == 2


@pytest.mark.parametrize("timeout", [0, -3, 0.9])
def test_zero_timeout_fails_without_polling(user_service, browser, auth_file, timeout):
    shown = []
    with pytest.raises(RuntimeError) as info:
        oauth.run_login_flow(user_service.base_url, "cid", "http://f", timeout, on_authorize_url=shown.append)
    assert str(info.value) == (f"Login timed out after {int(timeout)}s waiting for browser authorization. "
                               "Please try again.")
    assert browser.urls == shown and len(shown) == 1
    assert user_service.requests == [] and not auth_file.exists()


def test_login_times_out_while_pending(user_service, browser, auth_file):
    with pytest.raises(RuntimeError, match=r"^Login timed out after 1s waiting"):
        oauth.run_login_flow(user_service.base_url, "cid", "http://f", timeout_seconds=1)
    assert len(user_service.requests_to(POLL)) >= 2
    assert not auth_file.exists()


LONG_MESSAGE = "no token here " * 30 + "\nsecond line"


@pytest.mark.parametrize("reply, cause", [
    (fail(425, "authorization pending"), ""),
    (Reply(status=404, body=b"<html>\n<h1>Not Found</h1>\n</html>"),
     " (every check failed: the user service answered HTTP 404 to {poll})"),
    (fail(500, LONG_MESSAGE), " (every check failed: " + " ".join(LONG_MESSAGE.split())[:199] + "\u2026)"),
], ids=["not ready", "error status", "reply without a token"])
def test_time_out_names_what_every_check_came_to(user_service, browser, auth_file, reply, cause):
    user_service.script(POLL, reply)
    with pytest.raises(RuntimeError) as info:
        oauth.run_login_flow(user_service.base_url, "cid", "http://f", timeout_seconds=1)
    cause = cause.format(poll=user_service.url(POLL))
    assert str(info.value) == f"Login timed out after 1s waiting for browser authorization{cause}. Please try again."


def test_time_out_names_the_last_failed_check(user_service, browser, auth_file):
    user_service.script(POLL, Reply(status=404, body=b"gone"), fail(425, "authorization pending"))
    with pytest.raises(RuntimeError) as info:
        oauth.run_login_flow(user_service.base_url, "cid", "http://f", timeout_seconds=1)
    failed = re.escape(f"the user service answered HTTP 404 to {user_service.url(POLL)}")
    assert re.fullmatch(r"Login timed out after 1s waiting for browser authorization "
                        rf"\(1 of ([2-9]|\d\d+) checks failed, the last: {failed}\)\. Please try again\.",
                        str(info.value)), str(info.value)


def test_each_new_poll_failure_is_handed_over_once(user_service, browser, auth_file):
    user_service.script(POLL, Reply(status=404, body=b"gone"), Reply(status=404, body=b"gone"),
                        Reply(status=503, body=b"busy"), fail(425, "authorization pending"),
                        Reply(status=503, body=b"busy"), ok({"accessToken": "final", "refreshToken": "r"}))
    shown = []
    result = oauth.run_login_flow(user_service.base_url, "cid", "http://f", timeout_seconds=60,
                                  on_poll_failure=shown.append)
    assert result.tokens.access_token == "final"
    assert shown == [f"the user service answered HTTP {status} to {user_service.url(POLL)}" for status in (404, 503)]


def test_a_slow_poll_is_held_to_what_is_left_of_the_login(user_service, browser, auth_file):
    # Each poll is answered 6 s late; the login's 2 s bound the poll itself, not only the pauses.
    user_service.script(POLL, Reply(body={"code": 425, "message": "pending"}, delay=6))
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^Login timed out after 2s waiting"):
        oauth.run_login_flow(user_service.base_url, "cid", "http://f", timeout_seconds=2)
    assert time.monotonic() - started < 5
    # The poll was never answered: it may reach the service's record after the login gave up.
    assert len(user_service.wait_requests_to(POLL, 1)) == 1 and not auth_file.exists()


def test_empty_access_token_ends_login(user_service, browser, auth_file):
    user_service.script(POLL, ok({"accessToken": "", "refreshToken": "r"}), ok({"accessToken": "late"}))
    with pytest.raises(RuntimeError, match="^Token endpoint returned empty access token$"):
        oauth.run_login_flow(user_service.base_url, "cid", "http://f", 30)
    assert len(user_service.requests_to(POLL)) == 1 and not auth_file.exists()


def test_no_browser_when_asked(user_service, browser):
    user_service.script(POLL, ok({"accessToken": "t"}))
    shown = []
    oauth.run_login_flow(user_service.base_url, "cid", "http://f", open_browser=0, on_authorize_url=shown.append)
    assert browser.urls == [] and len(shown) == 1


def test_logins_never_share_verifier_or_state(user_service, browser):
    user_service.script(POLL, ok({"accessToken": "t"}))
    first = oauth.run_login_flow(user_service.base_url, "cid", "http://f")
    second = oauth.run_login_flow(user_service.base_url, "cid", "http://f")
    state = [urllib.parse.parse_qs(r.authorize_url.split("?")[1])["state"] for r in (first, second)]
    verifiers = [r.json()["codeVerifier"] for r in user_service.requests_to(POLL)]
    assert state[0] != state[1] and verifiers[0] != verifiers[1]


def test_settings_and_callback_errors_reach_caller(user_service, browser, monkeypatch):
    monkeypatch.setenv("ORVELO_FRONTEND", "  ")
    with pytest.raises(RuntimeError, match="^Frontend base URL is empty$"):
        oauth.run_login_flow(user_service.base_url, "cid")
    monkeypatch.delenv("ORVELO_FRONTEND")

    def refuse(url):
        raise KeyError("shown nowhere")

    with pytest.raises(KeyError):
        oauth.run_login_flow(user_service.base_url, "cid", "http://f", on_authorize_url=refuse)
    assert browser.urls == [] and user_service.requests == []


def test_browser_launch_uses_no_shell(user_service, browser, monkeypatch, tmp_path):
    """A login address with shell metacharacters reaches the browser as one argument, unexpanded."""
    marker = tmp_path / "pwned"
    user_service.script(POLL, ok({"accessToken": "t"}))
    oauth.run_login_flow(user_service.base_url, "cid", f"http://f/$(touch {marker});x", 30)
    assert not marker.exists()
    assert browser.urls[0].startswith(f"http://f/$(touch {marker});x/authLogin?")


def test_save_failure_reaches_caller(user_service, browser, auth_file):
    auth_file.mkdir(parents=True)  # the credentials path is taken by a folder
    user_service.script(POLL, ok({"accessToken": "t"}))
    with pytest.raises(OSError):
        oauth.run_login_flow(user_service.base_url, "cid", "http://f")


def test_interruption_ends_login_at_once(user_service, browser, auth_file):
    def interrupt(reply):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        oauth.run_login_flow(user_service.base_url, "cid", "http://f", 30, on_poll_response=interrupt)
    assert len(user_service.requests_to(POLL)) == 1 and not auth_file.exists()


# -- what may be opened and followed -------------------------------------------------------------

@pytest.mark.parametrize("frontend", [
    "file:///etc/passwd", "javascript:alert(1)", "data:text/html,<b>hi</b>", "-new-window", "https://",
    "http:///authLogin", "https://f.example/\r\nInjected: yes", "https://f.example/\u202etxt.exe", "http://[::1/x",
    "https://f.example/\u200fexe.txt", "https://f.example/\u061cexe.txt",
])
def test_login_page_must_be_a_web_address(user_service, browser, monkeypatch, frontend):
    monkeypatch.setenv("ORVELO_FRONTEND", frontend)
    shown = []
    with pytest.raises(RuntimeError) as info:
        oauth.run_login_flow(user_service.base_url, "cid", timeout_seconds=1, on_authorize_url=shown.append)
    assert str(info.value) == ("ORVELO_FRONTEND is not a web address (http or https, with a host, without control "
                               "characters): " + repr(frontend))
    assert shown == [] and browser.urls == [] and user_service.requests == []


def test_login_command_names_the_login_page_setting(orvelo, user_service_env, browser):
    result = orvelo("login", env={"ORVELO_FRONTEND": "javascript:alert(1)"}, timeout=30)
    assert result.returncode == 1, result
    assert result.stdout == ("Login failed: ORVELO_FRONTEND is not a web address (http or https, with a host, "
                             "without control characters): 'javascript:alert(1)'\n")
    assert browser.urls == []


def test_poll_redirected_to_a_placeholder_is_not_followed(user_service, browser, auth_file, monkeypatch):
    looked_up = []
    real = socket.getaddrinfo
    monkeypatch.setattr(socket, "getaddrinfo", lambda host, *a, **k: looked_up.append(host) or real(host, *a, **k))
    user_service.script(POLL, Reply(status=302, headers={"Location": "http://poll.orvelo.invalid/token"}))
    with pytest.raises(RuntimeError, match=r"^Login timed out after 1s"):
        oauth.run_login_flow(user_service.base_url, "cid", "http://f", timeout_seconds=1)
    assert len(user_service.requests_to(POLL)) >= 2
    assert "poll.orvelo.invalid" not in looked_up and not auth_file.exists()
