"""Thread binding: metadata, waiting for a thread id, and how reconnect rebinds."""
import asyncio
import re

import pytest

from cli.wire_link import AgentWsV3Client, SessionBindingUpdate, WireLinkConfig
from kit.scripted_agent import hold, metadata

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def client(thread_id="t1", explicit=False):
    return AgentWsV3Client(WireLinkConfig("ws://h/v3", "u1", "tok", thread_id=thread_id,
                                          explicit_thread_id=explicit))


@pytest.mark.parametrize("payload", [
    {"type": "metadata"}, {"thread_id": None}, {"thread_id": ""}, {"thread_id": "   "}, {"thread_id": 0},
    {"thread_id": False},
])
def test_metadata_without_thread_id_changes_nothing(payload):
    c = client(thread_id=None)
    assert c.apply_metadata(payload) is None
    assert c.config.thread_id is None and not c._thread_id_ready.is_set()


@pytest.mark.parametrize("raw, bound", [(" t2 ", "t2"), (12345, "12345"), ("\u3000t3\n", "t3")])
def test_thread_id_is_bound_trimmed_as_text(raw, bound):
    c = client(thread_id=None)
    update = c.apply_metadata({"type": "metadata", "thread_id": raw})
    assert update.active_thread_id == bound
    assert c.config.thread_id == bound and c.thread_id == bound
    assert c._thread_id_ready.is_set()
    assert c.requested_thread_id is None


@pytest.mark.parametrize("is_new, passed", [(True, True), (False, False), (1, None), (0, None), ("true", None),
                                            (None, None)])
def test_is_new_only_passes_booleans(is_new, passed):
    assert client().apply_metadata({"thread_id": "t1", "is_new": is_new}).is_new is passed


@pytest.mark.parametrize("explicit, requested, active, overrode", [
    (True, "t1", "t1", False),
    (True, "t1", "t2", True),
    (False, "t1", "t2", False),
    (True, None, "t2", False),
])
def test_override_flag(explicit, requested, active, overrode):
    c = client(thread_id=requested, explicit=explicit)
    update = c.apply_metadata({"thread_id": active})
    assert update == SessionBindingUpdate(requested, active, explicit, None, overrode)
    assert c.thread_id == active
    assert c.requested_thread_id == requested
    assert c.explicit_thread_id is explicit


def test_later_metadata_is_compared_with_the_requested_thread():
    c = client(thread_id="t1", explicit=True)
    c.apply_metadata({"thread_id": "t2"})
    assert c.apply_metadata({"thread_id": "t2"}).server_overrode_requested_thread is True
    assert c.apply_metadata({"thread_id": "t1"}).server_overrode_requested_thread is False


def test_set_thread_id():
    c = client(thread_id=None)
    c.set_thread_id("")
    assert c.thread_id == "" and not c._thread_id_ready.is_set()
    c.set_thread_id("t9")
    assert c.thread_id == "t9" and c._thread_id_ready.is_set()
    with pytest.raises(TypeError):
        c.set_thread_id(9)


def test_wait_returns_a_known_thread_at_once():
    assert asyncio.run(client(thread_id="t1").wait_for_thread_id()) == "t1"


def test_wait_returns_the_thread_bound_while_waiting():
    async def scenario():
        c = client(thread_id=None)
        asyncio.get_running_loop().call_later(0.05, c.apply_metadata, {"thread_id": "bound"})
        return await c.wait_for_thread_id(timeout_seconds=5)
    assert asyncio.run(scenario()) == "bound"


@pytest.mark.parametrize("timeout, shown", [(0.01, "0.01"), (0, "0.0"), (1e-05, "1e-05")])
def test_wait_times_out_with_its_cause(timeout, shown):
    with pytest.raises(RuntimeError) as info:
        asyncio.run(client(thread_id=None).wait_for_thread_id(timeout))
    assert str(info.value) == f"Timed out waiting for thread_id from websocket metadata ({shown}s)"
    assert isinstance(info.value.__cause__, TimeoutError)


def test_wait_after_the_event_without_a_thread_id():
    c = client(thread_id=None)
    c._thread_id_ready.set()
    with pytest.raises(RuntimeError, match="^thread_id is still unavailable$"):
        asyncio.run(c.wait_for_thread_id())


def test_wait_passes_cancellation():
    async def scenario():
        task = asyncio.create_task(client(thread_id=None).wait_for_thread_id(5))
        await asyncio.sleep(0.01)
        task.cancel()
        await task
    with pytest.raises(asyncio.CancelledError):
        asyncio.run(scenario())


def test_reconnect_rebinds_the_thread(start_agent, agent_client):
    agent = start_agent([[metadata("server-bound"), hold()]])

    async def scenario():
        c = agent_client(agent, thread_id="t0", explicit_thread_id=False)
        await c.connect()
        c.apply_metadata(await c.incoming_queue.get())      # service binds another thread
        await c.reconnect()                                  # plain: the thread bound last
        plain = (c.thread_id, c.requested_thread_id, c.explicit_thread_id)
        await c.reconnect(new_thread=True)
        fresh = (c.thread_id, c.requested_thread_id, c.explicit_thread_id)
        await c.reconnect(thread_id="t1", new_thread=True)  # a given thread wins
        chosen = (c.thread_id, c.requested_thread_id, c.explicit_thread_id)
        await c.close()
        return plain, fresh, chosen

    plain, fresh, chosen = asyncio.run(scenario())
    assert plain == ("server-bound", "t0", False)
    assert UUID4.match(fresh[0]) and fresh == (fresh[0], fresh[0], False)
    assert chosen == ("t1", "t1", True)
    asked = [c.params.get("thread_id") for c in agent.wait_connections(4)]
    assert asked == ["t0", "server-bound", fresh[0], "t1"]


def test_reconnect_rejects_a_thread_id_that_is_not_text():
    with pytest.raises(TypeError, match="thread_id"):
        client().reconnect(thread_id=5)
