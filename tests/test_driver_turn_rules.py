"""Turn completion rules: message kinds, the one-shot wait and the interactive wait."""
import asyncio

import pytest

from cli import helm_desk as hd


@pytest.mark.parametrize("raw, expected", [
    (None, ""), ("", ""), (0, ""), (False, ""),
    ("ask_user_input", "ask_message"), ("askuserinput", "ask_message"), ("ask_message", "ask_message"),
    ("collect_plan", "collection_plan"), ("collect-plan", "collection_plan"),
    ("Ask_User_Input", "Ask_User_Input"),  # case kept, not folded
    (" complete", " complete"), (7, "7"),
])
def test_normalize_message_type(raw, expected):
    assert hd._normalize_message_type(raw) == expected


# (message, activity, visible in full output, visible in plain output)
RULES = [
    ({"type": "complete"}, False, False, False),
    ({"type": "_connection_error"}, False, False, False),
    ({"type": "metadata"}, False, False, False),
    ({"type": "topic_message"}, False, False, False),
    ({"type": "agent_message"}, True, True, True),
    ({"type": "file_monitor"}, True, True, True),
    ({"type": "commentary", "phase": "complete"}, False, False, True),
    ({"type": "commentary", "phase": "delta"}, False, False, False),
    ({"type": "inter_child_text"}, False, False, False),
    ({"type": "thinking_commentary", "phase": "complete"}, False, False, False),
    ({"type": "step_progress"}, False, False, False),
    ({"type": "heartbeat"}, False, False, False),
    ({"type": "step_completed"}, True, True, False),
    ({"type": "turn_state", "state": "idle"}, True, True, False),
    ({"type": "askuserinput"}, True, True, False),
    ({"type": "Heartbeat"}, True, True, False),
    ({}, True, True, False),
    ({"type": ""}, True, True, False),
]


@pytest.mark.parametrize("msg, activity, visible, visible_plain", RULES)
def test_message_rules(msg, activity, visible, visible_plain):
    for plain in (False, True):
        assert hd._message_counts_as_completion_activity(msg, plain_output=plain) is activity
    assert hd._message_is_user_visible_output(msg, plain_output=False) is visible
    assert hd._message_is_user_visible_output(msg, plain_output=True) is visible_plain


@pytest.mark.parametrize("rule", [hd._message_counts_as_completion_activity,
                                  hd._message_is_user_visible_output])
def test_message_rules_refuse_non_dicts(rule):
    with pytest.raises(TypeError):
        rule([("type", "complete")], plain_output=False)


def _wait(event, **overrides):
    options = dict(timeout_seconds=10, idle_finish_seconds=0, allow_idle_finish=False,
                   saw_completion_activity=lambda: False, last_activity_at=lambda: 0.0)
    options.update(overrides)
    return hd._wait_for_query_completion(event, **options)


def test_one_shot_wait_outcomes():
    async def scenario():
        loop = asyncio.get_running_loop()
        event = asyncio.Event()
        results = {}
        # Zero or negative time-out: "timeout" at the first check, unless the turn already ended.
        results["zero"] = await _wait(event, timeout_seconds=0)
        results["negative"] = await _wait(event, timeout_seconds=-5)
        # Idle finish only with activity seen, allowed and a positive quiet period.
        start = loop.time()
        results["idle"] = await _wait(event, timeout_seconds=5, idle_finish_seconds=0.2, allow_idle_finish=True,
                                      saw_completion_activity=lambda: True, last_activity_at=lambda: start)
        results["idle_took"] = loop.time() - start
        results["not_allowed"] = await _wait(event, timeout_seconds=0.3, idle_finish_seconds=0.1,
                                             saw_completion_activity=lambda: True,
                                             last_activity_at=lambda: start)
        results["no_activity"] = await _wait(event, timeout_seconds=0.3, idle_finish_seconds=0.1,
                                             allow_idle_finish=True, last_activity_at=lambda: 1 / 0)
        # A short deadline is not overslept by the 0.25 s poll.
        start = loop.time()
        results["short"] = await _wait(event, timeout_seconds=0.1)
        results["short_took"] = loop.time() - start
        # The event set meanwhile is seen.
        loop.call_later(0.1, event.set)
        results["completed"] = await _wait(event)
        results["set_and_expired"] = await _wait(event, timeout_seconds=0)
        return results

    r = asyncio.run(scenario())
    assert (r["zero"], r["negative"]) == ("timeout", "timeout")
    assert r["idle"] == "idle_finish" and r["idle_took"] < 1.0
    assert (r["not_allowed"], r["no_activity"]) == ("timeout", "timeout")
    # Oversleeping means a whole 0.25 s poll; anything below it is a busy machine, not a fault.
    assert r["short"] == "timeout" and r["short_took"] < 0.25
    assert (r["completed"], r["set_and_expired"]) == ("completed", "completed")


def test_one_shot_wait_checks_argument_types_before_waiting():
    async def scenario():
        with pytest.raises(TypeError):
            await _wait(asyncio.Event(), timeout_seconds="5")
        with pytest.raises(TypeError):
            await _wait(asyncio.Event(), idle_finish_seconds=None)
        with pytest.raises(ZeroDivisionError):  # a failing getter ends the wait with its error
            await _wait(asyncio.Event(), idle_finish_seconds=1, allow_idle_finish=True,
                        saw_completion_activity=lambda: 1 / 0)
    asyncio.run(scenario())


def test_interactive_wait_returns_on_either_event():
    async def scenario():
        loop = asyncio.get_running_loop()
        done, stop = asyncio.Event(), asyncio.Event()
        stop.set()
        await asyncio.wait_for(hd._wait_for_interactive_turn_completion(done, stop), 0.5)
        stop.clear()
        loop.call_later(0.1, done.set)
        start = loop.time()
        await asyncio.wait_for(hd._wait_for_interactive_turn_completion(query_complete_event=done, stop_event=stop), 1)
        return loop.time() - start
    assert asyncio.run(scenario()) < 0.3
