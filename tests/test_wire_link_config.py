"""Client configuration, construction, the connection URL and the debug printers."""
import dataclasses
import urllib.parse

import pytest

from cli.wire_link import AgentWsV3Client, SessionBindingUpdate, WireLinkConfig


def make_client(**overrides):
    fields = {"base_url": "ws://agent.test/api/v2/agent/ws/v3", "user_id": "u1", "user_token": "tok"}
    fields.update(overrides)
    return AgentWsV3Client(WireLinkConfig(**fields))


def test_config_record_defaults_and_mutability():
    cfg = WireLinkConfig("ws://a", "u", "t")
    assert [f.name for f in dataclasses.fields(cfg)] == [
        "base_url", "user_id", "user_token", "thread_id", "explicit_thread_id", "user_language", "debug",
        "connect_timeout_seconds", "reconnect_attempts", "reconnect_backoff_seconds"]
    assert (cfg.thread_id, cfg.explicit_thread_id, cfg.user_language, cfg.debug) == (None, False, None, False)
    assert (cfg.connect_timeout_seconds, cfg.reconnect_attempts, cfg.reconnect_backoff_seconds) == (30.0, 3, 1.5)
    assert cfg == WireLinkConfig(base_url="ws://a", user_id="u", user_token="t")
    cfg.user_token = "new"
    assert cfg.user_token == "new"
    assert WireLinkConfig.__doc__ == "Configuration for agent websocket client connections."


def test_binding_update_is_frozen_and_hashable():
    update = SessionBindingUpdate("t1", "t2", True, None, True)
    assert update == SessionBindingUpdate(requested_thread_id="t1", active_thread_id="t2", explicit_thread_id=True,
                                          is_new=None, server_overrode_requested_thread=True)
    assert hash(update) == hash(SessionBindingUpdate("t1", "t2", True, None, True))
    with pytest.raises(dataclasses.FrozenInstanceError):
        update.active_thread_id = "t3"
    with pytest.raises(TypeError):
        SessionBindingUpdate("t1", "t2", True, None)


@pytest.mark.parametrize("thread_id, ready", [("t1", True), (None, False), ("", False)])
def test_construction_state(thread_id, ready):
    cfg = WireLinkConfig("ws://a/v3", "u", "t", thread_id=thread_id)
    client = AgentWsV3Client(cfg)
    assert client.config is cfg
    assert client._ws is None and client._recv_task is None and client._closed is False
    assert client._requested_thread_id == thread_id
    assert client._thread_id_ready.is_set() is ready
    assert client.incoming_queue is client._incoming_queue
    assert client.incoming_queue.empty() and client.incoming_queue.maxsize == 0
    assert client.thread_id == (thread_id or "")
    assert AgentWsV3Client.__doc__ == "Client wrapper for the agent websocket message contract."


def test_client_sees_later_writes_to_its_config():
    client = make_client()
    client.config.user_token = "refreshed"
    assert "userToken=refreshed" in client._build_ws_url()


@pytest.mark.parametrize("base, overrides, expected", [
    # Query form: trailing slashes go, the user id is the last pair.
    ("ws://h/api/v3//", {}, "ws://h/api/v3?userToken=tok&user_id=u1"),
    ("ws://h/api/v4", {"thread_id": "t1", "user_language": "en"},
     "ws://h/api/v4?userToken=tok&thread_id=t1&User_language=en&user_id=u1"),
    # Path form: upper-case /V3 and /v31 are not the versioned endpoint.
    ("ws://h/api/V3", {}, "ws://h/api/V3/u1?userToken=tok"),
    ("ws://h/api/v31/", {"thread_id": "t1"}, "ws://h/api/v31/u1?userToken=tok&thread_id=t1"),
    # Empty thread and language leave their pairs out.
    ("ws://h/v3", {"thread_id": "", "user_language": ""}, "ws://h/v3?userToken=tok&user_id=u1"),
    # Form encoding of the values: + / = as %2B %2F %3D, a space as +.
    ("ws://h/v3", {"user_token": "a+b/c=d e", "user_language": "zh CN"},
     "ws://h/v3?userToken=a%2Bb%2Fc%3Dd+e&User_language=zh+CN&user_id=u1"),
    ("ws://h/v3", {"user_token": "tök~_.-"}, "ws://h/v3?userToken=t%C3%B6k~_.-&user_id=u1"),
])
def test_connection_url(base, overrides, expected):
    assert make_client(base_url=base, **overrides)._build_ws_url() == expected


@pytest.mark.parametrize("user_id", ["a/b", "a?x=1", "a#frag", "a&user_id=evil", "../admin", "ü 1"])
def test_path_form_user_id_is_one_escaped_segment(user_id):
    url = make_client(base_url="ws://h/agent", user_id=user_id)._build_ws_url()
    parts = urllib.parse.urlsplit(url)
    assert parts.path == "/agent/" + urllib.parse.quote(user_id, safe="")
    assert urllib.parse.unquote(parts.path.rsplit("/", 1)[1]) == user_id
    assert urllib.parse.parse_qsl(parts.query) == [("userToken", "tok")]
    assert parts.fragment == ""


def test_ordinary_user_id_is_unchanged_in_the_path():
    assert make_client(base_url="ws://h/agent/", user_id="user_42-x.y")._build_ws_url() == \
        "ws://h/agent/user_42-x.y?userToken=tok"


@pytest.mark.parametrize("user_id", [None, ""])
def test_absent_user_id_is_left_out(user_id):
    assert make_client(base_url="ws://h/v3", user_id=user_id)._build_ws_url() == "ws://h/v3?userToken=tok"
    assert make_client(base_url="ws://h/agent", user_id=user_id)._build_ws_url() == "ws://h/agent?userToken=tok"


def test_printers_are_silent_without_debug(capsys):
    client = make_client()
    client._debug_print_raw("SEND", '{"type": "query"}')
    client._debug_print_session_block()
    assert capsys.readouterr().out == ""


def test_session_block(capsys):
    client = make_client(debug=True, thread_id="t1", base_url="ws://h/v3/", user_token="secret-token-value")
    client._debug_print_session_block()
    assert capsys.readouterr().out == (
        "[DEBUG][SESSION]\n"
        "  endpoint: ws://h/v3/\n"
        "  user_id: u1\n"
        "  session_id: t1\n"
        "  language: None\n"
        "  explicit_thread_id: False\n")


@pytest.mark.parametrize("raw, shown", [
    ('{"a": "[red]x[/red]"}', '{"a": "[red]x[/red]"}'),       # markup-like text printed as is
    ("héllo".encode(), "héllo"),                                # bytes decoded as UTF-8
    (b"\xff'x", "b\"\\xff'x\""),                                # not UTF-8: the bytes literal form
    (b"\xfe\x00\t\n\r\\", "b'\\xfe\\x00\\t\\n\\r\\\\'"),
    (12, "12"),
])
def test_raw_frame_line(capsys, raw, shown):
    make_client(debug=True)._debug_print_raw("RECV", raw)
    assert capsys.readouterr().out == f"[DEBUG][RECV] {shown}\n"


@pytest.mark.parametrize("raw", ["a\x1b[2Jb\x07c", "a\u202eb\u2066c\u2069", "a\u202ab\u2069c".encode()])
def test_raw_frame_line_strips_terminal_escapes(capsys, raw):
    make_client(debug=True)._debug_print_raw("RECV", raw)
    assert capsys.readouterr().out == "[DEBUG][RECV] abc\n"


def test_session_block_shows_a_bound_thread_id_cleaned(capsys):
    client = make_client(debug=True, thread_id="t1")
    client.apply_metadata({"type": "metadata", "thread_id": "t\x1b]0;x\x07-\u202e9"})
    client._debug_print_session_block()
    assert "  session_id: t-9\n" in capsys.readouterr().out


@pytest.mark.parametrize("tokens, frame, shown", [
    # The configured token, masked wherever it appears.
    (["abcdefghijkl"], '{"t": "abcdefghijkl", "u": "xabcdefghijkly"}', '{"t": "abcdefgh…", "u": "xabcdefgh…y"}'),
    # A token that contains another known token is masked whole (longest first).
    (["abcdefghij", "abcdefghijKLMNOP"], "k=abcdefghijKLMNOP;j=abcdefghij", "k=abcdefgh…;j=abcdefgh…"),
    # JSON-escaped spellings are masked too.
    (['tok"en\\with/quotes'], '{"t": "tok\\"en\\\\with/quotes"}', '{"t": "tok"en\\w…"}'),
    (["tökenwithumlaut"], '{"t": "t\\u00f6kenwithumlaut"}', '{"t": "tökenwit…"}'),
    # Control characters inside a token are removed from the line before masking, not after it.
    (["abcdefghijkl"], "k=abcd\x1b[31mefgh\x07ijkl", "k=abcdefgh…"),
])
def test_debug_masks_every_known_token(capsys, tokens, frame, shown):
    client = make_client(debug=True, user_token=tokens[0])
    for extra in tokens[1:]:
        client.config.user_token = extra
    # The first token stays known as a token sent in a query configuration.
    _remember_query_token(client, tokens[0])
    client._debug_print_raw("SEND", frame)
    out = capsys.readouterr().out
    assert out == f"[DEBUG][SEND] {shown}\n"
    for token in tokens:
        assert token not in out


def _remember_query_token(client, token):
    """Sends a query config holding `token` through an unconnected client: the token becomes known
    for masking even though the send itself fails."""
    import asyncio
    with pytest.raises(RuntimeError, match="WebSocket is not connected"):
        asyncio.run(client.send_query("q", config={"user_token": token}))


def test_empty_token_is_never_replaced(capsys):
    client = make_client(debug=True, user_token="")
    client._debug_print_raw("RECV", "plain text")
    assert capsys.readouterr().out == "[DEBUG][RECV] plain text\n"
