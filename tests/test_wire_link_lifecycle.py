"""Connecting with retries, closing once, reconnecting, against the real scripted agent."""
import asyncio
import socket

import pytest

from kit.fixtures_agent import AGENT_TOKEN
from kit.scripted_agent import AGENT_PATH, close, hold, is_safe_port, metadata, redirect, reject, send, stall


@pytest.fixture
def sleeps(monkeypatch):
    """Records the back-off sleeps of connect without spending the time."""
    recorded = []
    real_sleep = asyncio.sleep

    async def fake_sleep(delay, result=None):
        recorded.append(delay)
        return await real_sleep(0, result)

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    return recorded


def refused_port():
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if is_safe_port(port):
            return port


def test_connect_opens_once_and_a_second_connect_does_nothing(start_agent, agent_client, capsys):
    agent = start_agent([[hold()]])

    async def scenario():
        c = agent_client(agent)
        await c.connect()
        ws, task = c._ws, c._recv_task
        await c.connect()
        same = (c._ws is ws, c._recv_task is task, task.done(), c._closed)
        await c.close()
        return same

    assert asyncio.run(scenario()) == (True, True, False, False)
    assert len(agent.connections) == 1
    assert capsys.readouterr().out == ""  # no debug output without debug


def test_refused_handshake_is_retried_with_linear_backoff(start_agent, agent_client, sleeps):
    agent = start_agent([[reject(401)]])
    c = agent_client(agent)
    with pytest.raises(Exception) as info:
        asyncio.run(c.connect())
    assert "server rejected websocket connection" in str(info.value).lower()
    assert "401" in str(info.value)
    assert sleeps == [1.5, 3.0]
    assert [conn.status for conn in agent.connections] == [401, 401, 401]
    assert c._ws is None and c._recv_task is None and c._closed is False


@pytest.mark.parametrize("attempts", [1, 0, -2])
def test_a_single_attempt_never_sleeps(agent_client, sleeps, attempts):
    class Unreachable:
        url = f"ws://127.0.0.1:{refused_port()}/api/v2/agent/ws/v3"

    c = agent_client(Unreachable, reconnect_attempts=attempts)
    with pytest.raises(OSError):
        asyncio.run(c.connect())
    assert sleeps == []
    assert c._ws is None and c._recv_task is None


def test_each_attempt_is_limited_by_the_connect_timeout(start_agent, agent_client, sleeps):
    agent = start_agent([[stall()]])
    c = agent_client(agent, connect_timeout_seconds=0.2, reconnect_attempts=2, reconnect_backoff_seconds=0.5)
    with pytest.raises(TimeoutError):
        asyncio.run(c.connect())
    assert sleeps == [0.5]
    assert len(agent.wait_connections(2)) == 2
    assert c._ws is None and c._recv_task is None


def test_cancelling_connect_passes_through_and_leaves_nothing(start_agent, agent_client):
    agent = start_agent([[stall()]])
    c = agent_client(agent)

    async def scenario():
        task = asyncio.create_task(c.connect())
        await asyncio.sleep(0.2)
        task.cancel()
        await task

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(scenario())
    assert c._ws is None and c._recv_task is None
    assert len(agent.connections) == 1


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:{port}/api/v2/agent/ws/v3",
    "https://127.0.0.1:{port}/v3",
    "127.0.0.1:{port}/v3",
    "ws:///v3",
    "ws://127.0.0.1:{port}/v3#frag",
])
def test_unusable_url_fails_before_any_attempt_without_leaking_the_token(start_agent, agent_client, sleeps, url):
    agent = start_agent([[hold()]])
    c = agent_client(agent, base_url=url.format(port=agent.port))
    with pytest.raises(ValueError) as info:
        asyncio.run(c.connect())
    text = str(info.value)
    assert AGENT_TOKEN[:8] not in text and "userToken" not in text and str(agent.port) not in text
    assert info.value.__cause__ is None
    assert sleeps == [] and agent.connections == []


@pytest.fixture
def looked_up(monkeypatch):
    """Host names the client asks the resolver for; "agent-elsewhere.test" answers with 127.0.0.1 and
    no other name reaches the machine's resolver."""
    names = []
    real = socket.getaddrinfo

    def stand_in(host, *args, **kwargs):
        if host in ("127.0.0.1", b"127.0.0.1", None):
            return real(host, *args, **kwargs)
        names.append(host)
        if host == "agent-elsewhere.test":
            return real("127.0.0.1", *args, **kwargs)
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(socket, "getaddrinfo", stand_in)
    return names


# The redirect keeps the token in its query, as a proxy that rewrites only the address would. A
# Location the library cannot read (a fragment) is refused too, without quoting it whole.
@pytest.mark.parametrize("target, shown, why", [
    ("ws://127.0.0.1:{other}{path}?userToken={token}", "ws://127.0.0.1:{other}{path}", "another origin"),
    ("ws://agent-elsewhere.test:{other}{path}?userToken={token}", "ws://agent-elsewhere.test:{other}{path}",
     "another origin"),
    ("wss://127.0.0.1:{port}{path}?userToken={token}", "wss://127.0.0.1:{port}{path}", "another origin"),
    ("ws://someone:secret@127.0.0.1:{other}{path}?userToken={token}#f", "ws://127.0.0.1:{other}{path}",
     "another origin"),
    ("/moved?userToken={token}#f", "ws://127.0.0.1:{port}/moved", "cannot be opened"),
], ids=["port", "host", "scheme", "userinfo", "unreadable-same-origin"])
def test_redirect_to_another_origin_is_not_followed(start_agent, agent_client, looked_up, target, shown, why):
    other = start_agent([[metadata(), hold()]])
    agent = start_agent()
    fields = {"port": agent.port, "other": other.port, "path": AGENT_PATH, "token": AGENT_TOKEN}
    agent.script = [[redirect(target.format(**fields))]]
    c = agent_client(agent, reconnect_attempts=1)
    with pytest.raises(Exception) as info:
        asyncio.run(c.connect())
    text = str(info.value)
    assert text.endswith(": " + shown.format(**fields)) and why in text
    assert AGENT_TOKEN[:8] not in text and "secret" not in text
    assert other.connections == [] and looked_up == []
    assert [conn.status for conn in agent.connections] == [302]
    assert c._ws is None and c._recv_task is None


def test_same_origin_redirect_is_followed_and_carries_the_session(start_agent, agent_client):
    agent = start_agent([[redirect(f"/moved/ws/v3?userToken={AGENT_TOKEN}&thread_id=t1")], [metadata(), hold()]])

    async def scenario():
        c = agent_client(agent)
        await c.connect()
        message = await asyncio.wait_for(c.incoming_queue.get(), 5)
        await c.send_query("q")
        await c.close()
        return message

    assert asyncio.run(scenario())["thread_id"] == "t1"
    moved = agent.wait_closed(1)
    assert moved.path.startswith("/moved/ws/v3?") and moved.params["userToken"] == AGENT_TOKEN
    assert [f["type"] for f in moved.frames] == ["query", "terminate"]


def test_redirect_chain_stops_where_it_leaves_the_origin(start_agent, agent_client):
    other = start_agent([[metadata(), hold()]])
    agent = start_agent([[redirect("/hop/ws/v3")], [redirect(other.url)]])
    c = agent_client(agent, reconnect_attempts=1)
    with pytest.raises(Exception, match="another origin") as info:
        asyncio.run(c.connect())
    assert f"ws://127.0.0.1:{other.port}{AGENT_PATH}" in str(info.value)
    assert [conn.path for conn in agent.connections][1:] == ["/hop/ws/v3"]
    assert other.connections == []


def test_refused_redirect_ends_the_run_as_a_connection_failure(orvelo, user_service_env, start_agent):
    other = start_agent([[metadata(), hold()]])
    agent = start_agent([[redirect(other.url)]])
    token, _ = user_service_env.issue_tokens("u-e2e")
    result = orvelo("--url", agent.url, "--token", token, "--user-id", "u-e2e", "--query", "q", "--debug",
                    "--timeout", "20")
    assert result.returncode == 1, result
    assert "Failed to reach the websocket endpoint." in result.stdout
    detail = [line for line in result.lines if line.startswith("Detail: ")]
    assert len(detail) == 1 and "another origin" in detail[0], result
    assert detail[0].endswith(f" ws://127.0.0.1:{other.port}{AGENT_PATH}")
    assert "Traceback" not in result.stderr
    assert other.connections == [] and len(agent.connections) == 3


def test_close_sends_one_terminate_and_only_once(start_agent, agent_client):
    agent = start_agent([[hold()]])

    async def scenario():
        c = agent_client(agent)
        await c.connect()
        task = c._recv_task
        await c.close()
        await c.close()
        return c, task

    c, task = asyncio.run(scenario())
    agent.wait_closed(0)
    assert agent.frames == [{"type": "terminate"}]
    assert c._ws is None and c._closed is True
    assert task.cancelled() and c._recv_task is task
    assert c.incoming_queue.empty()  # the client's own close queues no "_connection_error"


def test_close_without_terminate(start_agent, agent_client):
    agent = start_agent([[hold()]])

    async def scenario():
        c = agent_client(agent)
        await c.connect()
        await c.close(send_terminate=False)

    asyncio.run(scenario())
    assert agent.wait_closed(0).close_code == 1000
    assert agent.frames == []


def test_close_of_a_client_that_never_connected():
    from cli.wire_link import AgentWsV3Client, WireLinkConfig
    c = AgentWsV3Client(WireLinkConfig("ws://127.0.0.1:9/v3", "u", "t"))
    asyncio.run(c.close())
    assert c._closed is True and c._ws is None


def test_close_ignores_a_terminate_that_cannot_be_sent(start_agent, agent_client):
    agent = start_agent([[close(1000, "bye")]])

    async def scenario():
        c = agent_client(agent)
        await c.connect()
        first = await c.incoming_queue.get()   # the service has closed: stream ended
        await c.connect()                      # does nothing in that state
        with pytest.raises(Exception):
            await c.send_interrupt()
        await c.close()
        return c, first

    c, first = asyncio.run(scenario())
    assert first["type"] == "_connection_error"
    assert c._ws is None and c._closed is True
    assert len(agent.connections) == 1


def test_failed_library_close_still_forgets_the_connection(start_agent, agent_client):
    agent = start_agent([[hold()]])

    class CloseFails:
        def __init__(self, ws):
            self._ws = ws

        def __getattr__(self, name):
            return getattr(self._ws, name)

        async def close(self):
            await self._ws.close()
            raise OSError("socket close failed")

    async def scenario():
        c = agent_client(agent)
        await c.connect()
        c._ws = CloseFails(c._ws)
        with pytest.raises(OSError, match="socket close failed"):
            await c.close(send_terminate=False)
        forgotten = c._ws is None
        await c.reconnect()
        reopened = c._ws is not None and not c._recv_task.done()
        await c.close()
        return forgotten, reopened

    assert asyncio.run(scenario()) == (True, True)
    assert len(agent.wait_connections(2)) == 2


@pytest.mark.parametrize("operation", ["reconnect", "close"])
@pytest.mark.parametrize("stage", ["waiting for the receive task", "in the library close"])
def test_a_cancelled_close_leaves_a_client_that_connects_again(start_agent, agent_client, operation, stage):
    """A close cut short by a cancellation drops the old connection at once, queues nothing, and
    the next connect opens a new one (it must not find the client closed with the old one kept)."""
    agent = start_agent([[hold()]])

    async def scenario():
        c = agent_client(agent)
        await c.connect()
        old = c._ws
        task = asyncio.create_task(c.reconnect() if operation == "reconnect" else c.close(send_terminate=False))
        await asyncio.sleep(0)  # the close has cancelled the receive task and waits for it to end
        if stage == "in the library close":
            while old.state.name == "OPEN":
                await asyncio.sleep(0)
        # On a loaded machine the library's close can finish before the cancellation lands; the
        # client must be reusable either way.
        cut_short = task.cancel()
        if cut_short:
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            await task
        forgotten = c._ws is None
        await c.connect()
        reopened = c._ws is not None and c._ws is not old and not c._recv_task.done()
        await c.close()
        return forgotten, reopened, c.incoming_queue.empty()

    assert asyncio.run(scenario()) == (True, True, True)
    assert agent.wait_closed(0, timeout=5).close_code in (None, 1000)
    assert len(agent.connections) == 2
    # The client's last frame is recorded by the agent's thread once that connection has ended.
    assert agent.connections[0].frames == [] and agent.wait_closed(1).frames == [{"type": "terminate"}]


def test_failed_reconnect_can_be_followed_by_one_that_succeeds(start_agent, agent_client):
    agent = start_agent([[hold()], [reject(401)], [metadata(), hold()]])

    async def scenario():
        c = agent_client(agent, reconnect_attempts=1)
        await c.connect()
        with pytest.raises(Exception, match="401"):
            await c.reconnect()
        state = (c._ws, c._closed)
        await c.reconnect()
        message = await asyncio.wait_for(c.incoming_queue.get(), 5)
        await c.close()
        return state, message

    state, message = asyncio.run(scenario())
    assert state == (None, False)
    assert message["type"] == "metadata"
    agent.wait_closed(2)
    assert agent.frames == [{"type": "terminate"}]  # only the final close says goodbye


def test_queue_keeps_earlier_messages_across_reconnect(start_agent, agent_client):
    agent = start_agent([[send({"type": "a"}, {"type": "b"}), hold()], [send({"type": "c"}), hold()]])

    async def scenario():
        c = agent_client(agent)
        await c.connect()
        while c.incoming_queue.qsize() < 2:
            await asyncio.sleep(0.01)
        await c.reconnect()
        got = [await asyncio.wait_for(c.incoming_queue.get(), 5) for _ in range(3)]
        await c.close()
        return got, c.incoming_queue.qsize()

    got, left = asyncio.run(scenario())
    assert [m["type"] for m in got] == ["a", "b", "c"] and left == 0


def test_overlapping_lifecycle_calls_never_leave_two_connections(start_agent, agent_client):
    agent = start_agent([[metadata(), hold()]])

    async def scenario():
        c = agent_client(agent)
        await asyncio.gather(c.connect(), c.reconnect(new_thread=True), c.reconnect(), c.connect(),
                             c.reconnect(thread_id="t7"))
        open_task = c._recv_task
        # Every handshake is recorded by now; the agent learns of the ends on its own thread.
        ended = [asyncio.to_thread(agent.wait_closed, index) for index in range(len(agent.connections) - 1)]
        await asyncio.gather(*ended)
        live = [conn for conn in agent.connections if not conn.closed]
        result = (len(live), open_task.done(), c.thread_id)
        await c.close()
        return result

    live, done, thread = asyncio.run(scenario())
    assert (live, done, thread) == (1, False, "t7")
    assert agent.connections[-1].params["thread_id"] == "t7"


def test_session_block_after_each_connect(start_agent, agent_client, capsys):
    agent = start_agent([[hold()]])

    async def scenario():
        c = agent_client(agent, debug=True, user_language="en")
        await c.connect()
        await c.reconnect(thread_id="t2")
        await c.close(send_terminate=False)

    asyncio.run(scenario())
    out = capsys.readouterr().out
    assert out.count("[DEBUG][SESSION]\n") == 2
    assert "  session_id: t1\n" in out and "  session_id: t2\n" in out
    assert "  explicit_thread_id: True\n" in out and "  language: en\n" in out
    assert AGENT_TOKEN not in out


@pytest.mark.parametrize("make_call", [
    lambda c: c.close(send_terminate="yes"),
    lambda c: c.close(True),
    lambda c: c.reconnect(new_thread="yes"),
    lambda c: c.reconnect("t1"),
    lambda c: c.wait_for_thread_id("10"),
])
def test_lifecycle_arguments_of_the_wrong_kind(agent_client, make_call):
    class Nowhere:
        url = "ws://127.0.0.1:9/v3"
    client = agent_client(Nowhere)
    with pytest.raises(TypeError):
        make_call(client)
    assert client._closed is False and client.thread_id == "t1"


def test_connection_options(start_agent, agent_client, monkeypatch):
    """No keep-alive pings, no library opening time-out under the client's own per-attempt limit,
    and room for 64 MiB frames; the real library still opens the connection."""
    import websockets.asyncio.client as ws_client
    seen = []
    real_connect = ws_client.connect

    def recording_connect(url, **options):
        seen.append(options)
        return real_connect(url, **options)

    monkeypatch.setattr(ws_client, "connect", recording_connect)
    agent = start_agent([[hold()]])

    async def scenario():
        c = agent_client(agent)
        await c.connect()
        await c.close(send_terminate=False)

    asyncio.run(scenario())
    assert seen == [{"ping_interval": None, "open_timeout": None, "max_size": 64 * 1024 * 1024}]
