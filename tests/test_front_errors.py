"""Start-up errors: CliInvocationError, CliErrorInfo, the marker tests, classification, and the
checks a resolved configuration must pass."""
import dataclasses
import errno
import http.client

import pytest

from cli import helm_desk as hd

AUTH = ("auth", "Authentication failed.", "Refresh the user token and retry.")
NETWORK = ("network", "Failed to reach the websocket endpoint.",
           "Check --url or HELM_DESK_URL and confirm the remote service is reachable.")
CONFIG = ("config", "CLI invocation failed.", "Check the CLI arguments and retry.")


class TimeoutWithoutText(Exception):
    pass


class Silent(Exception):
    pass


def test_cli_invocation_error_shape():
    err = hd.CliInvocationError(category="auth", summary="Bad token.", hint="Log in.")
    assert isinstance(err, RuntimeError)
    assert str(err) == "Bad token."
    assert (err.category, err.summary, err.hint, err.detail) == ("auth", "Bad token.", "Log in.", None)
    assert hd.CliInvocationError.__doc__ == "Raised when the CLI invocation contract is invalid before connect."
    with pytest.raises(TypeError):
        hd.CliInvocationError("auth", "s", "h")  # keyword-only
    with pytest.raises(TypeError):
        hd.CliInvocationError(category="auth", summary="s")  # hint is required


def test_cli_error_info_is_an_immutable_record():
    info = hd.CliErrorInfo("config", "s", "h")
    assert info.detail is None
    assert info == hd.CliErrorInfo(category="config", summary="s", hint="h", detail=None)
    assert [f.name for f in dataclasses.fields(info)] == ["category", "summary", "hint", "detail"]
    assert hd.CliErrorInfo.__doc__ == "User-facing error summary for startup and connect failures."
    with pytest.raises(dataclasses.FrozenInstanceError):
        info.hint = "x"


# A failure whose type tells nothing of what failed is worded by when it happened, never by its
# words: a rejected login or a network failure is read from a failure's type and status alone.
@pytest.mark.parametrize("exc,during_connect,expected", [
    (RuntimeError("server rejected WebSocket connection: HTTP 401"), True, NETWORK),
    (RuntimeError("timed out during opening handshake (401)"), True, NETWORK),
    (RuntimeError("Invalid Status code"), False, CONFIG),
    (RuntimeError("InvalidStatus: 403"), False, CONFIG),
    (ValueError("bad userToken in request"), False, CONFIG),
    (ValueError("Tokenizer broke"), False, CONFIG),
    (ValueError("Unauthorized"), False, CONFIG),
    (ValueError("用户未登录"), False, CONFIG),
    (ValueError("Exceeds the limit (4300 digits) for integer string conversion: value has 4401 digits"), False,
     CONFIG),
    (OSError("SSL: CERTIFICATE_VERIFY_FAILED"), False, CONFIG),
    (OSError("cannot read /srv/proxy-cache/token-401"), False, CONFIG),
    (OSError("[Errno 11001] getaddrinfo failed"), False, CONFIG),
    (TimeoutWithoutText(), False, CONFIG),
    (ValueError("something odd"), True, NETWORK),
    (Silent(), False, CONFIG),
])
def test_classify_cli_error(exc, during_connect, expected):
    info = hd._classify_cli_error(exc, during_connect=during_connect)
    assert (info.category, info.summary, info.hint) == expected
    assert info.detail == (str(exc) or type(exc).__name__)


def service_failure(kind, text, status=None, message=""):
    """A failure as the program's service request raises it (cli.ServiceRequestError)."""
    import cli
    import cli.oauth  # noqa: F401 - binds the shared class on the package
    error = cli.ServiceRequestError(text)
    error.kind, error.status, error.service_message = kind, status, message
    return error


def handshake_refusal(status):
    from websockets.datastructures import Headers
    from websockets.exceptions import InvalidStatus
    from websockets.http11 import Response
    return InvalidStatus(Response(status, "", Headers(), b"token expired"))


# The type is read before any word: an address or a path quoted in a failure holds digits and words
# that mean nothing.
@pytest.mark.parametrize("make, during_connect, expected", [
    (lambda: ConnectionRefusedError("[Errno 111] Connect call failed ('127.0.0.1', 40177)"), True, NETWORK),
    (lambda: OSError("Multiple exceptions: [Errno 111] Connect call failed ('127.0.0.1', 14010)"), True, NETWORK),
    (lambda: FileNotFoundError("Attachment not found: ./token-401.txt"), False, CONFIG),
    (lambda: TimeoutError(), False, NETWORK),
    (lambda: OSError(errno.ENETUNREACH, "Network is unreachable"), False, NETWORK),
    (lambda: http.client.IncompleteRead(b"x" * 401, 99), False, NETWORK),
    (lambda: http.client.BadStatusLine("HTTP/1.1 2x0 token"), False, NETWORK),
    (lambda: handshake_refusal(401), True, AUTH),
    (lambda: handshake_refusal(403), True, NETWORK),  # its body is not read
    (lambda: handshake_refusal(500), True, NETWORK),
    (lambda: service_failure("status", "HTTP 500 calling http://127.0.0.1:40177/x: oops", 500, "oops"), False,
     CONFIG),
    (lambda: service_failure("status", "Upload failed (401): who", 401, "who"), False, AUTH),
    (lambda: service_failure("status", "Upload failed (500): token expired", 500, "token expired"), False, CONFIG),
    (lambda: service_failure("status", "HTTP 302 calling http://h/x: see http://h:4010/", 302,
                             "see http://h:4010/"), False, CONFIG),
    (lambda: service_failure("unreachable", "Upload failed: [Errno 111] token-host:401"), False, NETWORK),
    (lambda: service_failure("too_large", "Reply too large calling http://h:401/token: more than 4 MiB"), False,
     CONFIG),
    (lambda: service_failure("bad_reply", "Upload returned non-JSON response: token 0401"), False, CONFIG),
    (lambda: hd.UnusableAddressError("invalid agent URL: Port could not be cast to integer value as 'x401'"), True,
     NETWORK),
], ids=["refused", "refused-multiple", "missing-file", "timeout", "no-route", "cut-short", "not-http",
        "handshake-401", "handshake-403", "handshake-500", "status-500", "status-401", "status-500-token",
        "status-302-quoting-4010", "unreachable", "too-large", "bad-reply", "unusable-address"])
def test_classify_reads_the_failure_type_first(make, during_connect, expected):
    info = hd._classify_cli_error(make(), during_connect=during_connect)
    assert (info.category, info.summary, info.hint) == expected


def test_classify_keeps_invocation_errors_unchanged():
    err = hd.CliInvocationError(category="config", summary="Token field is wrong.", hint="Fix it.",
                                detail="401 token")
    info = hd._classify_cli_error(err, during_connect=True)
    assert info == hd.CliErrorInfo("config", "Token field is wrong.", "Fix it.", "401 token")


def test_classify_default_is_not_during_connect():
    assert hd._classify_cli_error(ValueError("odd")).category == "config"


@pytest.mark.parametrize("text,auth,network", [
    ("HTTP 401", True, False), ("proxy error", False, True), ("PROXY token", True, True),
    ("", False, False), ("all fine", False, False), ("Connection Reset by peer", False, True),
    ("name or service not known", False, True), ("connection closed (code=1000)", False, True),
])
def test_marker_tests(text, auth, network):
    assert hd._looks_like_auth_error(text) is auth
    assert hd._looks_like_network_error(text) is network


@pytest.mark.parametrize("cfg,summary,category,hint_start", [
    ({"url": "", "user_id": None, "token": None}, "Missing websocket endpoint.", "config",
     "Pass --url or set HELM_DESK_URL before running the CLI."),
    ({"url": None, "user_id": "u", "token": "t", "openclaw_mode": True}, "Missing websocket endpoint.",
     "config", "Set HELM_DESK_URL in the launcher environment."),
    ({"url": "ws://x", "user_id": "", "token": None}, "Missing user identity.", "config",
     "Pass --user-id or --token, or run the CLI interactively to trigger browser login."),
    ({"url": "ws://x", "user_id": "u", "token": ""}, "Missing auth token.", "auth",
     "Pass --token, set ORVELO_AUTH_TOKEN, or run the CLI interactively to trigger browser login."),
])
def test_validate_runtime_contract_failures(cfg, summary, category, hint_start):
    with pytest.raises(hd.CliInvocationError) as info:
        hd._validate_runtime_contract(cfg)
    err = info.value
    assert (err.summary, err.category, err.detail) == (summary, category, None)
    assert err.hint.startswith(hint_start)
    if category == "config" and summary == "Missing websocket endpoint." and cfg.get("openclaw_mode"):
        assert err.hint != hint_start  # the second sentence follows


def test_validate_runtime_contract_passes_and_requires_keys():
    assert hd._validate_runtime_contract({"url": "ws://x", "user_id": None, "token": "t"}) is None
    with pytest.raises(KeyError):
        hd._validate_runtime_contract({"url": "ws://x", "token": "t"})


@pytest.mark.parametrize("cfg", [
    {"oauth_base_url": "http://127.0.0.1:9/", "oauth_client_id": ""},
    {"oauth_base_url": "http://127.0.0.1:9/"},
    {"oauth_base_url": "", "oauth_client_id": "orvelo-cli"},
    {"oauth_client_id": "orvelo-cli"},
    {},
])
def test_try_refresh_token_without_settings_returns_at_once(auth_file, cfg):
    # A credentials file that fails to load (an expiry that is no whole number) shows whether the
    # refresh was attempted: without both settings it is never read.
    auth_file.parent.mkdir(mode=0o700)
    auth_file.write_text('{"accessToken": "a", "refreshToken": "r", "expiresIn": "7200.5"}')
    assert hd._try_refresh_token(cfg) is None
    with pytest.raises(ValueError):
        hd._try_refresh_token({"oauth_base_url": "http://127.0.0.1:9/", "oauth_client_id": "orvelo-cli"})
