"""Output held back to the end of a turn: answers in plain instant-messaging output, collection
plans in the held and live plan modes."""
import pytest

from kit.render_capture import make_renderer

PLAN = {"type": "collection_plan", "plan": {"steps": [{"step_index": 1, "description": "Collect"}]}}


def _plan(text):
    return {"type": "collect_plan", "plan": {"steps": [{"step_index": 1, "description": text}]}}


def _make(**kwargs):
    kwargs.setdefault("live_status_enabled", False)
    return make_renderer(**kwargs)


def test_nothing_is_flushed_without_a_holding_mode():
    r, out = _make()
    r._deferred_im_agent_message = "held"
    r._deferred_collection_plan = {"steps": []}
    r.flush_deferred_output()
    assert out.text() == ""
    assert r._deferred_im_agent_message == "held" and r._deferred_collection_plan == {"steps": []}


def test_plain_im_without_an_answer_prints_nothing_and_drops_a_plan():
    r, out = _make(plain=True)
    r._deferred_collection_plan = {"steps": []}
    r.flush_deferred_output()
    assert out.text() == "" and r._deferred_collection_plan is None


def test_plain_im_answer_comes_after_every_other_line_of_the_turn(isolated_home):
    r, out = _make(plain=True)
    r.render_message({"type": "agent_message", "agent_message": "the answer [/x] \\"})
    r.render_message({"type": "file_monitor", "file_path": "a.txt", "content": "x", "thread_id": "t"})
    r.render_message({"type": "complete"})
    lines = out.text().splitlines()
    assert lines[0].startswith("Generated a file: a.txt (")
    assert lines[1:] == ["the answer [/x] \\"]


def test_held_plan_shows_only_the_last_snapshot_at_the_end():
    r, out = _make(defer_collection_plan=True)
    for text in ("first", "second", "third"):
        r.render_message(_plan(text))
    assert out.text() == ""
    r.render_message({"type": "complete"})
    shown = out.plain()
    assert shown.index("complete") < shown.index("third")
    assert "first" not in shown and "second" not in shown and shown.count("third") == 1
    assert r._deferred_collection_plan is None
    r.flush_deferred_output()
    assert out.plain() == shown


def test_sticky_plan_ends_as_one_printed_panel_after_the_completion_line():
    r, out = _make(sticky_collection_plan_live=True)
    r.render_message(_plan("first"))
    r.render_message(_plan("final"))
    assert r._collection_plan_live is not None
    r.render_message({"type": "complete"})
    assert r._collection_plan_live is None and r._deferred_collection_plan is None
    shown = out.plain()
    assert shown.index("✓ complete") < shown.rindex("final")


@pytest.mark.parametrize("end", [
    {"type": "turn_state", "state": "idle"},
    {"type": "terminated"},
    {"type": "_connection_error", "error_message": "connection lost"},
])
def test_sticky_plan_region_is_taken_down_however_the_turn_ends(end):
    """The final plan is printed once, for good, and the region is gone before the next prompt."""
    r, out = _make(sticky_collection_plan_live=True)
    r.render_message(_plan("final"))
    region = r._collection_plan_live
    r.render_message(end)
    assert r._collection_plan_live is None and not region.is_started
    assert r.console._live_stack == []
    assert r._deferred_collection_plan is None
    r.console.print("after")  # once the region is down, later lines are written below it
    assert out.plain().rstrip().endswith("after") and "final" in out.plain()


def test_rich_flush_prints_held_recommended_questions_before_the_plan():
    r, out = _make(defer_collection_plan=True)
    r.render_message(_plan("plan step"))
    r._deferred_im_recommended_questions = ["What next?", "[b] why"]
    r.flush_deferred_output()
    lines = out.lines()
    assert lines[:3] == ["Recommended questions", "  1. What next?", "  2. [b] why"]
    assert "plan step" in out.plain().split("[b] why", 1)[1]
    assert r._deferred_im_recommended_questions == []


@pytest.mark.parametrize("plain", [True, False])
def test_reset_before_a_query_forgets_the_last_turn(plain):
    r, out = _make(plain=plain, defer_collection_plan=True)
    r.render_message({"type": "agent_message", "agent_message": "old"} if plain else _plan("old"))
    r.reset_turn_state()
    r.flush_deferred_output()
    assert "old" not in out.plain()


@pytest.mark.parametrize("plain, profile, at_once, at_end", [
    (True, "im", "", "answer *1*\n"),
    (True, "terminal", "answer *1*\n", ""),
    (False, "im", "answer 1\n", ""),
    (False, "terminal", "answer 1\n", ""),
])
def test_only_plain_instant_messaging_output_holds_the_answer(plain, profile, at_once, at_end):
    r, out = _make(plain=plain, profile=profile)
    r.render_message({"type": "agent_message", "agent_message": "answer *1*"})
    assert out.plain() == at_once
    r.render_message({"type": "complete"})
    end = out.plain()[len(at_once):]
    assert end.replace("✓ complete\n", "") == at_end
