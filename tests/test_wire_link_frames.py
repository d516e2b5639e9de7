"""Frames sent to the agent and the receive task that turns incoming frames into queue messages."""
import asyncio
import json

import pytest

from kit.fixtures_agent import AGENT_TOKEN
from kit.scripted_agent import close, drop, hold, send, sleep
from kit.words import words_in

AUTH_MARKERS = ("401", "invalidstatus", "invalid status", "usertoken", "token", "unauthorized", "未登录", "已失效")


def has_auth_marker(text):
    return bool(words_in(text, AUTH_MARKERS, ignore_case=True))


async def open_client(agent, agent_client, **fields):
    client = agent_client(agent, **fields)
    await client.connect()
    return client


async def drain(client, count, timeout=10):
    return [await asyncio.wait_for(client.incoming_queue.get(), timeout) for _ in range(count)]


def run_sends(agent, agent_client, sends, **fields):
    """Connects, runs `sends(client)` and closes without a terminate frame; returns the texts the
    agent received."""
    async def scenario():
        client = await open_client(agent, agent_client, **fields)
        await sends(client)
        await client.close(send_terminate=False)
    asyncio.run(scenario())
    agent.wait_closed(0)
    return agent.texts


# ------------------------------------------------------------------------------------ sending

@pytest.mark.parametrize("kwargs, expected", [
    ({}, {"type": "query", "query": "q", "user_id": "u1", "attachments": []}),
    ({"attachments": [], "scenario": "", "system_prompt": "", "language": ""},
     {"type": "query", "query": "q", "user_id": "u1", "attachments": []}),
    ({"config": {}}, {"type": "query", "query": "q", "user_id": "u1", "attachments": [], "config": {}}),
    # The driver's keywords, in the order the contract fixes whatever order they are passed in.
    ({"language": "en", "system_prompt": "be brief", "config": {"k": 1}, "scenario": "general",
      "attachments": [{"file_path": "a/b.csv", "type": "text/csv", "description": ""}]},
     {"type": "query", "query": "q", "user_id": "u1",
      "attachments": [{"file_path": "a/b.csv", "type": "text/csv", "description": ""}],
      "scenario": "general", "config": {"k": 1}, "system_prompt": "be brief", "language": "en"}),
    ({"scenario": "general", "config": {}, "system_prompt": None, "language": None},
     {"type": "query", "query": "q", "user_id": "u1", "attachments": [], "scenario": "general", "config": {}}),
])
def test_query_frame(agent, agent_client, kwargs, expected):
    texts = run_sends(agent, agent_client, lambda c: c.send_query("q", **kwargs))
    assert texts == [json.dumps(expected, ensure_ascii=False)]
    assert list(json.loads(texts[0])) == list(expected)


def test_query_text_is_serialised_unescaped_with_spaced_separators(agent, agent_client):
    texts = run_sends(agent, agent_client, lambda c: c.send_query("你好 👋 \"x\"\n"), user_id=None)
    assert texts == ['{"type": "query", "query": "你好 👋 \\"x\\"\\n", "user_id": null, "attachments": []}']


def test_other_frames(agent, agent_client):
    async def sends(c):
        await c.send_interrupt()
        await c.send_terminate()
        await c.send_answer(message_id="m1", answers={"Which?": "A"})
        await c.send_answer(message_id="m2", answers={}, as_type="ask_user_input")
        await c.send_raw({"type": "custom", "n": 1.5, "none": None})
    assert run_sends(agent, agent_client, sends) == [
        '{"type": "interrupt"}',
        '{"type": "terminate"}',
        '{"type": "ask_message", "message_id": "m1", "answers": {"Which?": "A"}}',
        '{"type": "ask_user_input", "message_id": "m2", "answers": {}}',
        '{"type": "custom", "n": 1.5, "none": null}',
    ]


def test_debug_line_masks_tokens_but_the_frame_carries_them(agent, agent_client, capsys):
    old_token = "older-token-from-config-payload"

    async def sends(c):
        await c.send_query("q", config={"user_token": old_token})
        c.config.user_token = "refreshed-token-after-refresh"
        await c.send_raw({"echo": [old_token, AGENT_TOKEN, "refreshed-token-after-refresh"]})

    texts = run_sends(agent, agent_client, sends, debug=True)
    assert old_token in texts[0]
    out = capsys.readouterr().out
    sends_shown = [line for line in out.splitlines() if line.startswith("[DEBUG][SEND] ")]
    assert sends_shown == [
        '[DEBUG][SEND] {"type": "query", "query": "q", "user_id": "u1", "attachments": [], '
        '"config": {"user_token": "older-to…"}}',
        '[DEBUG][SEND] {"echo": ["older-to…", "' + AGENT_TOKEN + '", "refreshe…"]}',
    ]


@pytest.mark.parametrize("config", [
    {"defaultToken": "plain-default-token-value"},
    {"nested": [{"defaultToken": {"accessToken": "access-token-in-object",
                                  "refreshToken": "refresh-token-in-object"}}]},
    {"defaultToken": '{"accessToken": "access-token-as-json-text", "refreshToken": "refresh-token-as-json-text"}'},
])
def test_debug_line_masks_configured_default_tokens(agent, agent_client, capsys, config):
    import json

    secrets = [t for t in ("plain-default-token-value", "access-token-in-object", "refresh-token-in-object",
                           "access-token-as-json-text", "refresh-token-as-json-text") if t in json.dumps(config)]

    async def sends(c):
        await c.send_query("q", config=config)

    texts = run_sends(agent, agent_client, sends, debug=True)
    out = capsys.readouterr().out
    assert "[DEBUG][SEND] " in out
    for secret in secrets:
        assert secret in texts[0]  # the frame itself carries the configuration unchanged
        assert secret not in out


@pytest.mark.parametrize("query, config", [("caf\udcff", None), ("ok", {"source": "\udcff"})])
def test_text_that_is_not_utf8_is_refused_and_the_connection_stays(agent, agent_client, query, config):
    async def sends(c):
        with pytest.raises(ValueError, match="not valid UTF-8"):
            await c.send_query(query, config=config)
        await c.send_interrupt()

    assert run_sends(agent, agent_client, sends) == ['{"type": "interrupt"}']


def test_sending_before_connect_fails_quietly(agent_client, capsys):
    class Nowhere:
        url = "ws://127.0.0.1:9/v3"
    client = agent_client(Nowhere, debug=True)
    for call in (client.send_query("q"), client.send_interrupt(), client.send_terminate(),
                 client.send_answer(message_id="m", answers={}), client.send_raw({"type": "x"})):
        with pytest.raises(RuntimeError, match="^WebSocket is not connected$"):
            asyncio.run(call)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("make_call", [
    lambda c: c.send_query(5),
    lambda c: c.send_query(None),
    lambda c: c.send_query("q", attachments="a.csv"),
    lambda c: c.send_query("q", attachments=({"file_path": "x"},)),
    lambda c: c.send_query("q", scenario=1),
    lambda c: c.send_query("q", config="{}"),
    lambda c: c.send_query("q", system_prompt=b"x"),
    lambda c: c.send_query("q", language=["en"]),
    lambda c: c.send_query("q", "positional-attachments"),
    lambda c: c.send_answer(message_id=1, answers={}),
    lambda c: c.send_answer(message_id="m", answers=[("q", "a")]),
    lambda c: c.send_answer(message_id="m", answers={}, as_type=None),
    lambda c: c.send_answer(answers={}),
    lambda c: c.send_answer("m", {}),
    lambda c: c.send_raw([("type", "x")]),
])
def test_wrong_argument_types_are_refused_before_sending(agent, agent_client, make_call):
    async def sends(c):
        with pytest.raises(TypeError):
            await make_call(c)
    assert run_sends(agent, agent_client, sends) == []


def test_payload_json_cannot_represent_is_neither_sent_nor_printed(agent, agent_client, capsys):
    async def sends(c):
        with pytest.raises(TypeError):
            await c.send_raw({"type": "x", "bad": {1, 2}})
        with pytest.raises(TypeError):
            await c.send_query("q", config={"when": object()})
    assert run_sends(agent, agent_client, sends, debug=True) == []
    assert "[DEBUG][SEND]" not in capsys.readouterr().out


# ---------------------------------------------------------------------------------- receiving

def receive(start_agent, agent_client, steps, count, **fields):
    """Plays `steps` to a fresh client and returns the first `count` queued messages and what is
    left in the queue a moment later."""
    agent = start_agent([steps])

    async def scenario():
        client = await open_client(agent, agent_client, **fields)
        got = await drain(client, count)
        await asyncio.sleep(0.1)
        rest = [client.incoming_queue.get_nowait() for _ in range(client.incoming_queue.qsize())]
        await client.close(send_terminate=False)
        return got, rest

    return asyncio.run(scenario())


def test_objects_pass_unchanged_and_heartbeats_are_dropped(start_agent, agent_client):
    frames = [
        {"type": "heartbeat"},
        {"type": "agent_message", "message": "hi", "n": 1, "f": 1.0, "null": None, "deep": {"a": [1, {"b": 2}]}},
        {"no_type": True},
        {"type": "Heartbeat"},
        {"type": "heartbeat", "extra": 1},
        {"type": ["heartbeat"]},
    ]
    got, rest = receive(start_agent, agent_client, [send(*frames), hold()], 3)
    assert got == [frames[1], frames[2], frames[3]]
    assert [type(v) for v in got[0].values()] == [str, str, int, float, type(None), dict]
    assert rest == [frames[5]]


@pytest.mark.parametrize("frame, message", [
    ("hello", {"type": "_raw", "raw": "hello"}),
    ("{not json", {"type": "_raw", "raw": "{not json"}),
    ("", {"type": "_raw", "raw": ""}),
    (b'{"type": "agent_message", "message": "\xc3\xa9"}', {"type": "agent_message", "message": "é"}),
    ("bin".encode(), {"type": "_raw", "raw": "bin"}),
])
def test_frames_that_keep_the_stream_going(start_agent, agent_client, frame, message):
    got, rest = receive(start_agent, agent_client, [send(frame, {"type": "after"}), hold()], 2)
    assert got == [message, {"type": "after"}] and rest == []


@pytest.mark.parametrize("frame", ["[1, 2]", '"text"', "42", "true", "null", b"\xff\xfe", b"[]",
                                   '{"a": ' + "[" * 100_000 + "]" * 100_000 + "}",
                                   '{"n": ' + "9" * 5000 + "}"])
def test_frames_that_end_the_stream(start_agent, agent_client, frame):
    got, rest = receive(start_agent, agent_client, [send({"type": "before"}, frame, {"type": "after"}), hold()], 2)
    assert got[0] == {"type": "before"}
    assert got[1]["type"] == "_connection_error" and list(got[1]) == ["type", "error_message"]
    assert got[1]["error_message"] and not has_auth_marker(got[1]["error_message"])
    assert rest == []  # nothing after the failure is read


# The service's close frame also comes as its code and reason, for a reader to decide from them
# and not from the text.
def test_normal_close_by_the_service(start_agent, agent_client):
    got, rest = receive(start_agent, agent_client, [send({"type": "x"}), close(1000, "bye")], 2)
    assert got == [{"type": "x"},
                   {"type": "_connection_error", "error_message": "connection closed (code=1000, reason=bye)",
                    "close_code": 1000, "close_reason": "bye"}]
    assert rest == []


def test_normal_close_without_reason(start_agent, agent_client):
    got, _ = receive(start_agent, agent_client, [close(1000)], 1)
    assert got == [{"type": "_connection_error", "error_message": "connection closed (code=1000)",
                    "close_code": 1000, "close_reason": ""}]
    assert not has_auth_marker(got[0]["error_message"])


@pytest.mark.parametrize("steps, expected, close_frame", [
    ([drop()], "no close frame received or sent", {}),
    ([close(4001, "token expired")],
     "received 4001 (private use) token expired; then sent 4001 (private use) token expired",
     {"close_code": 4001, "close_reason": "token expired"}),
])
def test_lost_connection_passes_the_library_text(start_agent, agent_client, steps, expected, close_frame):
    got, rest = receive(start_agent, agent_client, [sleep(0.05), *steps], 1)
    assert got == [{"type": "_connection_error", "error_message": expected, **close_frame}] and rest == []
    assert all(type(got[0][key]) is type(value) for key, value in close_frame.items())


def test_large_frames_are_accepted(start_agent, agent_client):
    big = {"type": "file_monitor", "content": "x" * (8 * 1024 * 1024)}
    got, rest = receive(start_agent, agent_client, [send(big, {"type": "after"}), hold()], 2)
    assert got == [big, {"type": "after"}] and rest == []


def test_a_frame_over_the_limit_ends_the_stream(start_agent, agent_client):
    got, _ = receive(start_agent, agent_client, [send("x" * (64 * 1024 * 1024 + 1)), hold()], 1)
    assert got[0]["type"] == "_connection_error"
    assert "1009" in got[0]["error_message"] and not has_auth_marker(got[0]["error_message"])


def test_receive_lines_in_debug_mode(start_agent, agent_client, capsys):
    frames = [{"type": "heartbeat"}, "bare", b"\xff", ]
    got, _ = receive(start_agent, agent_client, [send(*frames), hold()], 2, debug=True)
    assert [m["type"] for m in got] == ["_raw", "_connection_error"]
    recv_lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[DEBUG][RECV]")]
    assert recv_lines == ['[DEBUG][RECV] {"type": "heartbeat"}', "[DEBUG][RECV] bare", "[DEBUG][RECV] b'\\xff'"]


def test_incoming_token_is_masked_in_debug(start_agent, agent_client, capsys):
    frame = {"type": "config", "config": {"user_token": AGENT_TOKEN}}
    got, _ = receive(start_agent, agent_client, [send(frame), hold()], 1, debug=True)
    assert got == [frame]  # the message itself is untouched
    out = capsys.readouterr().out
    assert AGENT_TOKEN not in out and AGENT_TOKEN[:8] + "…" in out


def test_recv_loop_cancelled_queues_nothing(start_agent, agent_client):
    agent = start_agent([[hold()]])

    async def scenario():
        client = await open_client(agent, agent_client)
        task = client._recv_task
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        empty = client.incoming_queue.empty()
        await client.close(send_terminate=False)
        return empty

    assert asyncio.run(scenario()) is True


def test_debug_line_comes_before_a_send_that_fails(start_agent, agent_client, capsys):
    agent = start_agent([[close(1000)]])

    async def scenario():
        client = await open_client(agent, agent_client, debug=True)
        await drain(client, 1)  # the service has closed the connection
        with pytest.raises(Exception) as info:
            await client.send_interrupt()
        await client.close(send_terminate=False)
        return info.value

    error = asyncio.run(scenario())
    assert type(error).__name__.startswith("ConnectionClosed")
    assert '[DEBUG][SEND] {"type": "interrupt"}' in capsys.readouterr().out
