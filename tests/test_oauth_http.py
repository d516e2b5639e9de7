"""User-service settings and the JSON exchange, against the kit's real user service."""
import json
import os
import socket
import subprocess
import sys
import time
import traceback
import urllib.error
import urllib.parse

import pytest

import cli
import cli.oauth as oauth
from kit.raw_http import (BAD_FRAMINGS, BROKEN_REPLIES, FRAMED_BODY, GOOD_FRAMINGS, HOST_WORDS, STREAMS,
                          RawHttpServer, chunked_reply, http_reply, interim_replies, self_signed_tls)
from kit.request_peak import request_in_child
from kit.user_service import Reply, UserService
from kit.words import words_in


# -- settings ---------------------------------------------------------------------------------

@pytest.mark.parametrize("env_value, row", [
    (None, "prod"), ("", "prod"), ("prod", "prod"), ("mars", "prod"), ("  STAGING \t", "staging"),
])
def test_environment_row(monkeypatch, env_value, row):
    if env_value is not None:
        monkeypatch.setenv("ORVELO_ENV", env_value)
    expected = oauth._ENV_DEFAULTS[row]
    for key in ("oauth_base_url", "frontend_base_url", "ws_url", "file_api_url"):
        assert oauth._env_default(key) == expected[key]


def test_default_table_forms():
    assert list(oauth._ENV_DEFAULTS) == ["prod", "staging"]
    for row in oauth._ENV_DEFAULTS.values():
        assert list(row) == ["oauth_base_url", "frontend_base_url", "ws_url", "file_api_url"]
        assert row["oauth_base_url"].startswith("https://") and row["oauth_base_url"].endswith("/orvelo/user/")
        assert row["frontend_base_url"].startswith("https://") and row["frontend_base_url"].count("/") == 2
        assert row["ws_url"].startswith("wss://") and row["ws_url"].endswith("/api/v2/agent/ws/v3")
        assert row["file_api_url"].startswith("https://") and row["file_api_url"].count("/") == 2
        # Placeholders that never resolve: nothing leaves the machine until a deployment is configured.
        assert all(urllib.parse.urlsplit(url).hostname.endswith(".invalid") for url in row.values())
    assert oauth._ENV_DEFAULTS["prod"] != oauth._ENV_DEFAULTS["staging"]
    with pytest.raises(KeyError):
        oauth._env_default("nope")


PROD_BASE = "https://user.orvelo.invalid/orvelo/user/"


@pytest.mark.parametrize("override, primary, secondary, expected", [
    (None, None, None, PROD_BASE),
    ("http://a/b", None, None, "http://a/b/"),
    ("http://a/b//", None, None, "http://a/b//"),
    ("  http://a/b  ", None, None, "http://a/b/"),
    ("", "http://env/", "http://root/", "http://env/"),
    (None, "", "http://root", "http://root/"),
    ("   ", None, "http://root/", RuntimeError("OAuth base URL is empty")),
    (None, " ", "http://root/", RuntimeError("OAuth base URL is empty")),
])
def test_resolve_oauth_base_url(monkeypatch, override, primary, secondary, expected):
    monkeypatch.delenv("ORVELO_OAUTH_BASE_URL")  # the kit's closed-port address; None means unset
    for name, value in (("ORVELO_OAUTH_BASE_URL", primary), ("USER_API_ROOT", secondary)):
        if value is not None:
            monkeypatch.setenv(name, value)
    if isinstance(expected, Exception):
        with pytest.raises(RuntimeError, match=f"^{expected}$"):
            oauth.resolve_oauth_base_url(override)
    else:
        assert oauth.resolve_oauth_base_url(override) == expected


@pytest.mark.parametrize("func, variable, override, env_value, expected", [
    ("resolve_frontend_base_url", "ORVELO_FRONTEND", None, None, "https://www.orvelo.invalid"),
    ("resolve_frontend_base_url", "ORVELO_FRONTEND", "http://f/x/", None, "http://f/x/"),
    ("resolve_frontend_base_url", "ORVELO_FRONTEND", "", " http://env ", "http://env"),
    ("resolve_frontend_base_url", "ORVELO_FRONTEND", "  ", "http://env", RuntimeError("Frontend base URL is empty")),
    ("resolve_oauth_client_id", "ORVELO_OAUTH_CLIENT_ID", None, None, "orvelo-cli"),
    ("resolve_oauth_client_id", "ORVELO_OAUTH_CLIENT_ID", " mine ", "env-id", "mine"),
    ("resolve_oauth_client_id", "ORVELO_OAUTH_CLIENT_ID", None, "env-id", "env-id"),
    ("resolve_oauth_client_id", "ORVELO_OAUTH_CLIENT_ID", None, "\t", RuntimeError("OAuth client_id is empty")),
])
def test_resolve_frontend_and_client_id(monkeypatch, func, variable, override, env_value, expected):
    monkeypatch.delenv(variable, raising=False)  # the kit's closed-port address; None means unset
    if env_value is not None:
        monkeypatch.setenv(variable, env_value)
    resolve = getattr(oauth, func)
    if isinstance(expected, Exception):
        with pytest.raises(RuntimeError, match=f"^{expected}$"):
            resolve(override)
    else:
        assert resolve(override) == expected


@pytest.mark.parametrize("base, path, joined", [
    ("http://h/a///", "///b/c", "http://h/a/b/c"),
    ("http://h/a", "b", "http://h/a/b"),
    ("http://h/a/", "", "http://h/a/"),
])
def test_join_url(base, path, joined):
    assert oauth._join_url(base, path) == joined


# -- envelopes --------------------------------------------------------------------------------

@pytest.mark.parametrize("payload, text", [
    ({"message": "  boom  ", "code": 500}, "boom"),
    ({"message": "   ", "code": 500}, "OAuth API error code=500"),
    ({"code": "E42"}, "OAuth API error code=E42"),
    ({"msg": "only msg"}, "OAuth API request failed"),
    ({"code": None, "message": ""}, "OAuth API request failed"),
])
def test_extract_error_message(payload, text):
    assert oauth._extract_error_message(payload) == text


def test_extract_token_data_prefers_data_object():
    inner = {"accessToken": "in"}
    assert oauth._extract_token_data({"data": inner, "accessToken": "out"}) is inner
    envelope = {"data": {"other": 1}, "accessToken": None}
    assert oauth._extract_token_data(envelope) is envelope
    with pytest.raises(RuntimeError, match="^denied$"):
        oauth._extract_token_data({"data": "x", "message": "denied"})


@pytest.mark.parametrize("raw, text", [
    ("[1, 2]", "Unexpected response JSON type"),
    ("7", "Unexpected response JSON type"),
    ("", "Invalid JSON response: Expecting value"),
    ("{nope", "Invalid JSON response: "),
])
def test_safe_parse_json_errors(raw, text):
    with pytest.raises(RuntimeError) as info:
        oauth._safe_parse_json(raw)
    assert str(info.value).startswith(text)


# -- requests on the wire ---------------------------------------------------------------------

def test_get_json_headers_and_reply(user_service):
    user_service.script("probe", {"code": 200, "data": {"x": "é"}})
    assert oauth._get_json(user_service.url("probe")) == {"code": 200, "data": {"x": "é"}}
    [request] = user_service.requests
    assert (request.method, request.body) == ("GET", b"")
    assert request.header("Accept") == "*/*"
    assert request.header("User-Agent") == oauth.DEFAULT_HTTP_USER_AGENT
    assert request.header("User-Agent").startswith("orvelo-cli/0.1 (+https://")
    assert request.header("Content-Type") is None


def test_post_json_body_and_headers(user_service, monkeypatch):
    monkeypatch.setenv("ORVELO_HTTP_USER_AGENT", "")
    user_service.script("probe", {"ok": True})
    oauth._post_json(user_service.url("probe"), {"name": "Zoë 😀", "n": 1},
                     extra_headers={"user-agent": "custom/1", "X-Extra": "v"})
    [request] = user_service.requests
    assert request.method == "POST"
    assert request.body == b'{"name": "Zo\\u00eb \\ud83d\\ude00", "n": 1}'
    assert request.header("Content-Type") == "application/json"
    assert request.header("Accept") == "application/json"
    assert request.header("User-Agent") == "custom/1"
    assert request.header("X-Extra") == "v"
    assert [n.lower() for n in request.header_names()].count("user-agent") == 1


def test_empty_user_agent_is_sent_empty(user_service, monkeypatch):
    monkeypatch.setenv("ORVELO_HTTP_USER_AGENT", "")
    user_service.script("probe", {})
    oauth._get_json(user_service.url("probe"))
    assert user_service.requests[0].header("User-Agent") == ""


def test_http_error_status_text(user_service):
    user_service.script("probe", Reply(status=418, body=b"teapot \xff body"))
    url = user_service.url("probe")
    with pytest.raises(RuntimeError) as info:
        oauth._post_json(url, {})
    assert str(info.value) == f"HTTP 418 calling {url}: teapot \ufffd body"
    assert isinstance(info.value.__cause__, urllib.error.HTTPError)


def test_unreachable_service_is_a_network_error(user_service):
    url = user_service.url("probe")
    user_service.stop()
    with pytest.raises(RuntimeError) as info:
        oauth._get_json(url)
    assert str(info.value).startswith(f"Network error calling {url}: ")
    assert isinstance(info.value.__cause__, urllib.error.URLError)


def test_a_reply_that_is_late_is_a_typed_time_out(user_service):
    user_service.script("slow", Reply(body=b"{}", delay=1.0))
    url = user_service.url("slow")
    with pytest.raises(cli.ServiceRequestError) as info:
        oauth._get_json(url, timeout_seconds=0.2)
    assert info.value.kind == "timed_out"
    assert str(info.value) == f"Network error calling {url}: no whole reply within 1 second"


@pytest.mark.parametrize("body, text", [
    (b'{"a": "\xe9"}', "Invalid JSON response: 'utf-8' codec can't decode byte 0xe9 in position 7"),
    (b"not json", "Invalid JSON response: Expecting value"),
    (b"[1]", "Unexpected response JSON type"),
], ids=["not-utf8", "not-json", "not-object"])
def test_a_success_body_that_is_no_json_object_is_a_bad_reply(user_service, body, text):
    # The same step and type as the upload's: a reply's words never pass for any other failure.
    user_service.script("odd", Reply(body=body))
    with pytest.raises(cli.ServiceRequestError) as info:
        oauth._get_json(user_service.url("odd"))
    assert info.value.kind == "bad_reply" and str(info.value).startswith(text)


def test_a_token_reply_without_its_token_is_a_bad_reply(user_service):
    user_service.script("web/oauth/refresh.do", Reply(body={"code": 200, "data": {"other": 1}}))
    with pytest.raises(cli.ServiceRequestError) as info:
        oauth.refresh_tokens(user_service.base_url, "orvelo-cli", "refresh-1")
    assert (info.value.kind, str(info.value)) == ("bad_reply", "OAuth API error code=200")


def test_error_reply_after_redirect_reports_final_status(user_service):
    user_service.redirect("moved", user_service.url("gone"))
    user_service.script("gone", Reply(status=503, body=b"down"))
    url = user_service.url("moved")
    with pytest.raises(RuntimeError, match=f"^HTTP 503 calling {url}: down$"):
        oauth._get_json(url)


def test_token_headers_stay_on_their_origin(user_service):
    """A redirect to another port drops the token headers; one on the same origin keeps them."""
    with UserService() as other:
        other.accounts["u1"] = "shop"
        user_service.redirect("web/user/getUser.do", other.url("web/user/getUser.do"))
        assert oauth.fetch_durudodu_account(user_service.base_url, "u1", "secret-token") == "shop"
        [moved] = other.requests
        assert moved.header("x-user-id") == "u1"
        assert moved.header("Orvelo-Authorization") is None and moved.header("x-user-token") is None

    user_service.accounts["u1"] = "home"
    user_service.redirect("web/user/getUser.do", "/orvelo/user/web/user/getUser2.do")
    user_service.script("web/user/getUser2.do", {"code": 200, "data": {"account": "home"}})
    assert oauth.fetch_durudodu_account(user_service.base_url, "u1", "secret-token") == "home"
    followed = user_service.requests_to("web/user/getUser2.do")[0]
    assert followed.header("Orvelo-Authorization") == "secret-token"
    assert followed.header("x-user-token") == "secret-token"


# -- placeholder addresses --------------------------------------------------------------------

def test_placeholder_address_fails_the_request_with_the_shared_error(tmp_path):
    """An ordinary error, never an exit: the caller decides whether the run goes on. Each module
    raises the one class, so a module catches what its sibling raised."""
    import cli
    from cli import upload_gate
    assert issubclass(cli.UnconfiguredAddressError, Exception)
    assert oauth.UnconfiguredAddressError is cli.UnconfiguredAddressError is upload_gate.UnconfiguredAddressError
    with pytest.raises(cli.UnconfiguredAddressError) as info:
        oauth._get_json("https://User.Example.INVALID./orvelo/user/x")
    assert (info.value.service, info.value.host) == ("user_service", "user.example.invalid.")
    assert str(info.value) == "the user service address is not configured (user.example.invalid. is a placeholder)"
    attachment = tmp_path / "a.txt"
    attachment.write_text("x")
    with pytest.raises(cli.UnconfiguredAddressError) as info:
        upload_gate._upload_attachment_sync(base_url="https://files.invalid", user_id="u", thread_id="t",
                                            attachment=upload_gate.LocalAttachment(str(attachment)), token="t")
    assert (info.value.service, info.value.host) == ("file_service", "files.invalid")


@pytest.mark.parametrize("lookup", [
    lambda base: oauth.fetch_user_id_from_token(base, "tok-1"),
    lambda base: oauth.fetch_durudodu_account(base, "u-1", "tok-1"),
])
def test_lookups_skip_a_placeholder_user_service(lookup):
    # "401" in the name is no rejection: the service was never asked.
    assert lookup("https://user-401.orvelo.invalid/orvelo/user/") is None


# -- bounds: the whole request within its time-out, the reply within its cap --------------------

CAP = 4 * 1024 * 1024
SLOW_BODY = b'{"note": "' + b"s" * 30 + b'"}'


@pytest.mark.parametrize("pace_from", [0, len(http_reply(SLOW_BODY)) - len(SLOW_BODY)],
                         ids=["headers", "body"])
def test_time_out_bounds_the_whole_request(pace_from):
    # A byte every 0.25 s keeps every single read inside the time-out; the reply would still take
    # seconds in all, and the request gets one.
    with RawHttpServer(http_reply(SLOW_BODY), pace=0.25, pace_from=pace_from) as server:
        with pytest.raises(cli.ServiceRequestError, match="no whole reply within 1 second$") as info:
            oauth._get_json(server.url("/slow"), timeout_seconds=1)
    assert info.value.kind == "timed_out"


# The client runs in a process of its own: the host may build the TLS context of its HTTPS handler once
# (Python 3.12 and later do, when the opener is made), so the test's certificate must be trusted from
# the process's start, as SSL_CERT_FILE is for a real run.
_HTTPS_CLIENT = """
import sys
import cli
import cli.oauth as oauth
try:
    print(oauth._get_json(sys.argv[1], timeout_seconds=float(sys.argv[2])))
except Exception as exc:
    print(type(exc).__name__, exc.kind)
"""


def test_https_reply_within_and_beyond_the_time_out(tmp_path):
    tls = self_signed_tls(tmp_path)
    if tls is None:
        pytest.skip("no openssl command to make a certificate")
    context, cert = tls
    env = {**os.environ, "SSL_CERT_FILE": str(cert)}

    def get_json(url, timeout_seconds):
        done = subprocess.run([sys.executable, "-c", _HTTPS_CLIENT, url, str(timeout_seconds)], env=env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and done.stderr == "", done
        return done.stdout.strip()

    with RawHttpServer(http_reply(b'{"ok": 1}'), tls=context) as server:
        assert get_json(server.url("/x"), 20) == "{'ok': 1}"
    with RawHttpServer(http_reply(SLOW_BODY), pace=0.25, pace_from=40, tls=context) as server:
        assert get_json(server.url("/slow"), 1) == "ServiceRequestError timed_out"


@pytest.mark.parametrize("size, length, fits", [
    (CAP, True, True), (CAP + 1, True, False), (CAP, False, True), (CAP + 1, False, False),
])
def test_reply_body_is_read_up_to_the_cap(size, length, fits):
    body = b'{"a": "' + b"x" * (size - 9) + b'"}'
    with RawHttpServer(http_reply(body, length=length)) as server:
        url = server.url("/big")
        if fits:
            assert len(oauth._get_json(url)["a"]) == size - 9
        else:
            with pytest.raises(RuntimeError, match=f"^Reply too large calling {url}: more than 4 MiB$"):
                oauth._get_json(url)


# -- the framing, read by its grammar ---------------------------------------------------------

BAD_FRAMING = "the reply's framing (its length or its chunks) cannot be read"
FRAMED = json.loads(FRAMED_BODY)


@pytest.mark.parametrize("reply", BAD_FRAMINGS.values(), ids=BAD_FRAMINGS.keys())
def test_a_framing_its_grammar_forbids_is_a_bad_reply(reply):
    with RawHttpServer(reply) as server:
        url = server.url("/x")
        with pytest.raises(cli.ServiceRequestError) as info:
            oauth._get_json(url)
    assert (info.value.kind, str(info.value)) == ("bad_reply", f"Bad reply calling {url}: {BAD_FRAMING}")


@pytest.mark.parametrize("reply", GOOD_FRAMINGS.values(), ids=GOOD_FRAMINGS.keys())
def test_a_framing_its_grammar_allows_is_read(reply):
    with RawHttpServer(reply) as server:
        assert oauth._get_json(server.url("/x")) == FRAMED


@pytest.mark.parametrize("framing", ["chunk-minus-one", "length-huge", "length-two-disagree", "chunk-0x"])
@pytest.mark.parametrize("status", [401, 403, 500])
def test_an_error_reply_whose_framing_is_forbidden_keeps_its_status_alone(status, framing):
    # Its body is not read: what the framing would steer the read to is no message of the service's.
    reply = BAD_FRAMINGS[framing].replace(b"200 OK", b"%d Nope" % status, 1)
    with RawHttpServer(reply) as server:
        url = server.url("/x")
        with pytest.raises(cli.ServiceRequestError) as info:
            oauth._get_json(url)
    assert (info.value.kind, info.value.status, info.value.service_message, str(info.value)) == \
        ("status", status, "", f"HTTP {status} calling {url}: ")


@pytest.mark.parametrize("framing", ["chunk-minus-one", "length-huge", "length-plus"])
def test_a_redirect_whose_framing_is_forbidden_is_not_followed(framing):
    with RawHttpServer(http_reply(FRAMED_BODY)) as target:
        moved = b"302 Found\r\nLocation: " + target.url("/moved").encode()
        with RawHttpServer(BAD_FRAMINGS[framing].replace(b"200 OK", moved, 1)) as server:
            url = server.url("/x")
            with pytest.raises(cli.ServiceRequestError) as info:
                oauth._get_json(url)
        assert (info.value.kind, str(info.value)) == ("bad_reply", f"Bad reply calling {url}: {BAD_FRAMING}")
        assert target.connections == 0


@pytest.mark.parametrize("statuses", [(103,), (100, 102, 103), (199, 100), (103,) * 16],
                         ids=["early-hints", "several", "any-1xx", "sixteen"])
def test_interim_replies_are_passed_over(statuses):
    with RawHttpServer(interim_replies(*statuses)) as server:
        assert oauth._get_json(server.url("/x")) == FRAMED


@pytest.mark.parametrize("reply, kind, text", [
    (interim_replies(*(103,) * 17), "bad_reply", "Bad reply calling {url}: the reply's headers cannot be read"),
    (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\n" + FRAMED_BODY, "status",
     "HTTP 101 calling {url}: "),
], ids=["seventeen-interim", "switching-protocols"])
def test_endless_interim_replies_and_101_are_failures(reply, kind, text):
    with RawHttpServer(reply) as server:
        url = server.url("/x")
        with pytest.raises(cli.ServiceRequestError) as info:
            oauth._get_json(url)
    assert (info.value.kind, str(info.value)) == (kind, text.format(url=url))


STREAMED_MIB = 256


@pytest.mark.parametrize("path", ["user-service", "upload"])
@pytest.mark.parametrize("stream", STREAMS.keys())
def test_a_stream_never_reaches_memory(tmp_path, path, stream):
    # The peak is the process's own: a body of one-byte chunks, interim replies without end and heads
    # within the host's own limits each cost many times their bytes when a reader holds or parses them.
    reply, filler, kind = STREAMS[stream]
    attachment = tmp_path / "a.txt"
    attachment.write_bytes(b"hello")
    with RawHttpServer(reply, stream_mib=STREAMED_MIB, filler=filler) as server:
        outcome, _, peak_kib = request_in_child(path, server.url(""), attachment)
    assert outcome == kind
    assert peak_kib < 80 * 1024  # the cap and the head's bound, not the stream


def test_error_reply_is_quoted_up_to_the_cap():
    with RawHttpServer(http_reply(b"e" * (CAP + 100), status="500 Oops", length=False)) as server:
        url = server.url("/err")
        with pytest.raises(RuntimeError) as info:
            oauth._get_json(url)
    # Its first 4096 characters are quoted; the count of the rest shows the read stopped at the cap.
    left_out = f" \u2026 ({CAP - 4096} more characters not shown)"
    assert str(info.value) == f"HTTP 500 calling {url}: " + "e" * 4096 + left_out


# -- redirects that are not followed ----------------------------------------------------------

@pytest.fixture
def looked_up(monkeypatch):
    """The host names the process asks the resolver for (addresses pass through unrecorded)."""
    names = []
    real = socket.getaddrinfo

    def recording(host, *args, **kwargs):
        if host not in ("127.0.0.1", "localhost", None):
            names.append(host)
        return real(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", recording)
    return names


@pytest.mark.parametrize("target", ["http://moved.orvelo.invalid/x", "https://Other.INVALID./x"])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_redirect_to_a_placeholder_is_refused_before_any_lookup(user_service, looked_up, target, method):
    user_service.script("probe", Reply(status=302, body=b"moved", headers={"Location": target}))
    url = user_service.url("probe")
    with pytest.raises(RuntimeError, match=f"^HTTP 302 calling {url}: moved$"):
        oauth._get_json(url) if method == "GET" else oauth._post_json(url, {})
    assert looked_up == []


def test_redirect_to_another_scheme_is_not_followed(user_service):
    with RawHttpServer(b"220 hello\r\n") as elsewhere:
        user_service.script("web/user/getUser.do",
                            Reply(status=302, headers={"Location": f"ftp://127.0.0.1:{elsewhere.port}/x"}))
        assert oauth.fetch_durudodu_account(user_service.base_url, "u1", "secret-token") is None
        time.sleep(0.2)
        assert elsewhere.connections == 0


# -- the whole reply or a typed failure -------------------------------------------------------

_BAD_REPLY_WORDING = {"unreachable": "Network error", "bad_reply": "Bad reply"}


@pytest.mark.parametrize("reply, kind, reason", BROKEN_REPLIES.values(), ids=BROKEN_REPLIES.keys())
def test_a_reply_short_of_its_framing_or_not_http_is_a_typed_failure(reply, kind, reason):
    with RawHttpServer(reply) as server:
        url = server.url("/x")
        with pytest.raises(cli.ServiceRequestError) as info:
            oauth._get_json(url)
    assert (info.value.kind, str(info.value)) == (kind, f"{_BAD_REPLY_WORDING[kind]} calling {url}: {reason}")
    assert not words_in(str(info.value), HOST_WORDS)


@pytest.mark.parametrize("reply", [
    chunked_reply([b'{"a": ', b'"b"}']),
    http_reply(b'{"a": "b"}', length=False),  # no length, not chunked: the close ends it
    http_reply(b'{"a": "b"}', headers={"Content-Encoding": "identity"}),
], ids=["chunked", "to-close", "identity"])
def test_a_reply_whole_by_its_framing_is_read(reply):
    with RawHttpServer(reply) as server:
        assert oauth._get_json(server.url("/x")) == {"a": "b"}


@pytest.mark.parametrize("body, reason", [
    (b"[" * 100_000 + b"]" * 100_000, "the reply's JSON nests deeper than the program reads"),
    (b'{"a": ' + b"7" * 5000 + b"}", "the reply's JSON holds a number longer than the program reads"),
], ids=["deep-nesting", "huge-number"])
def test_json_the_reader_cannot_hold_is_an_invalid_reply(body, reason):
    with RawHttpServer(http_reply(body)) as server:
        with pytest.raises(RuntimeError) as info:
            oauth._get_json(server.url("/x"))
    assert str(info.value) == "Invalid JSON response: " + reason


def test_an_error_reply_cut_short_keeps_its_status_but_not_its_words():
    reply = http_reply(b"token expired", status="401 Unauthorized", length=False, headers={"Content-Length": "90"})
    with RawHttpServer(reply) as server:
        url = server.url("/x")
        with pytest.raises(cli.ServiceRequestError) as info:
            oauth._get_json(url)
    assert (info.value.status, info.value.service_message, str(info.value)) == (401, "", f"HTTP 401 calling {url}: ")


# -- the token, masked in every spelling a service echoes --------------------------------------

TOKEN = "tok/en+abc def\u00e9"
MASKED = "tok/en+a\u2026"
SPELLINGS = {
    "as-is": TOKEN,
    "json-escaped-slash": json.dumps(TOKEN)[1:-1].replace("/", "\\/"),
    "json-unicode": json.dumps(TOKEN, ensure_ascii=False)[1:-1].replace("/", "\\/"),
    "percent": urllib.parse.quote(TOKEN, safe=""),
    "percent-lower": urllib.parse.quote(TOKEN, safe="").lower(),
    "percent-plus": urllib.parse.quote_plus(TOKEN),
    "json-u-every-character": "".join(f"\\u{ord(ch):04X}" for ch in TOKEN),
    "html-hex": "".join(f"&#x{ord(ch):x};" for ch in TOKEN),
    "percent-mixed-case": urllib.parse.quote(TOKEN, safe="").replace("%2F", "%2f"),
    "upper": TOKEN.upper(),
}


@pytest.mark.parametrize("echo", SPELLINGS.values(), ids=SPELLINGS.keys())
def test_an_echoed_token_is_masked_in_the_failure_and_its_causes(echo):
    body = ('{"msg": "bad token ' + echo + '"}').encode()
    with RawHttpServer(http_reply(body, status="400 Bad " + echo)) as server:
        url = server.url("/x")
        with pytest.raises(cli.ServiceRequestError) as info:
            oauth._get_json(url, extra_headers={"x-user-token": TOKEN})
    assert str(info.value) == f'HTTP 400 calling {url}: {{"msg": "bad token {MASKED}"}}'
    assert info.value.service_message == f'{{"msg": "bad token {MASKED}"}}'
    # The reason phrase holds it too: the host's error, printed by a traceback, stays off.
    shown = "".join(traceback.format_exception(info.value))
    assert echo not in shown and info.value.__cause__ is None


def test_a_token_in_a_status_line_that_is_not_http_never_shows():
    with RawHttpServer(("HTTP/1.1 4x0 " + TOKEN + "\r\n\r\n").encode()) as server:
        with pytest.raises(cli.ServiceRequestError) as info:
            oauth._get_json(server.url("/x"), extra_headers={"Orvelo-Authorization": TOKEN})
    assert info.value.kind == "bad_reply"
    assert TOKEN not in "".join(traceback.format_exception(info.value))
