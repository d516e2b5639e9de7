"""Renderer module level, construction, output profiles and per-turn state."""
import collections.abc
import copy
import dataclasses
import io
import sys
import threading
import time

import pytest
from rich.console import Console
from rich.live import Live

from cli import renderer as rmod
from kit.render_capture import make_console, make_renderer

LOADING = [
    "Still working on your request...",
    "Gathering context and checking details...",
    "Crunching through the next steps...",
    "Running tools and validating results...",
    "Polishing the response for you...",
]


def test_module_constants_and_ask_request_record():
    assert rmod.RENDER_PROFILE_TERMINAL == "terminal"
    assert rmod.RENDER_PROFILE_IM == "im"
    assert rmod.ASK_MESSAGE_TYPES == {"ask_message", "ask_user_input", "askuserinput"}
    assert rmod.COLLECTION_PLAN_MESSAGE_TYPES == {"collection_plan", "collect_plan", "collect-plan"}
    req = rmod.AskPromptRequest("m1", [{"question": "q"}])
    assert dataclasses.is_dataclass(req)
    assert req == rmod.AskPromptRequest(message_id="m1", questions=[{"question": "q"}])
    req.message_id = "m2"  # a plain, mutable record
    assert req.message_id == "m2"
    with pytest.raises(TypeError):
        rmod.AskPromptRequest("only-id")
    assert "ask_message" in rmod.AskPromptRequest.__doc__


def _sweep_threads():
    return [t for t in threading.enumerate() if t.name == "agent-thinking-sweep" and t.is_alive()]


def test_a_new_renderer_prints_its_first_turn_to_stdout_at_once(capsys):
    r = rmod.StreamRenderer()  # every default: its own console on stdout, the terminal profile
    r.render_message({"type": "agent_message", "agent_message": "hello **there**"})
    assert capsys.readouterr().out.rstrip() == "hello there"  # Markdown, shown at once, not held
    r.render_message({"type": "new_kind"})
    assert "message:new_kind" in capsys.readouterr().out  # rich output: the fallback panel
    r.render_message({"type": "complete", "credits": 2})
    assert capsys.readouterr().out == "✓ complete credits=2\n"
    assert not _sweep_threads()  # stdout is no terminal: no live region


def test_a_new_renderer_on_a_terminal_shows_a_loading_message_until_the_turn_ends():
    console, out = make_console()
    r = rmod.StreamRenderer(console)
    assert not _sweep_threads()  # nothing animates before the first message
    r.render_message({"type": "tool_execution", "tool_name": "search"})
    assert len(_sweep_threads()) == 1
    assert r._thinking_status.renderable.text.plain.split("\n")[-1] in ["⏳ " + m for m in LOADING]
    r.render_message({"type": "complete"})
    assert out.lines()[-1] == "✓ complete"
    deadline = time.monotonic() + 3
    while _sweep_threads() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not _sweep_threads()


def test_constructor_arguments():
    console, _ = make_console()
    r = rmod.StreamRenderer(console, plain_output="yes", render_profile="im", live_status_enabled=0,
                            defer_collection_plan=[1], sticky_collection_plan_live=True,
                            collapse_thinking=True)
    assert r.console is console
    assert (r._plain_output, r._render_profile, r._live_status_enabled) == (True, "im", False)
    assert (r._defer_collection_plan, r._sticky_collection_plan_live, r._collapse_thinking) == (True, True, True)
    with pytest.raises(TypeError):
        rmod.StreamRenderer(render_profile=None)
    with pytest.raises(TypeError):
        rmod.StreamRenderer(console, True)  # every switch is keyword-only


@pytest.mark.parametrize("plain, encoding, expected", [
    (True, "utf-8", "OK"),
    (False, "cp1252", "✓"),
])
def test_glyph_follows_plain_output_only(plain, encoding, expected):
    r, _ = make_renderer(plain=plain, encoding=encoding)
    assert r._glyph("✓", "OK") == expected


@pytest.mark.parametrize("plain, encoding, text, expected", [
    (True, "ascii", "✓ done é", " done "),
    (True, "utf-8", "✓ done é", "✓ done é"),
    (True, "no-such-codec", "✓ done", "✓ done"),
    (False, "ascii", "✓ done", "✓ done"),
])
def test_safe_text(plain, encoding, text, expected):
    r, _ = make_renderer(plain=plain, encoding=encoding)
    assert r._safe_text(text) == expected


@pytest.mark.parametrize("encoding, expected", [
    ("UTF-8", True), ("utf_8", True), ("utf-16", True), ("cp1252", False), ("ascii", False),
])
def test_console_supports_unicode(encoding, expected):
    r, _ = make_renderer(encoding=encoding)
    assert r._console_supports_unicode() is expected


def test_unicode_test_falls_back_to_stdout_then_to_not_utf(monkeypatch):
    class NoEncoding(io.StringIO):
        encoding = None
    console = Console(file=NoEncoding())
    r = rmod.StreamRenderer(console)
    monkeypatch.setattr(sys, "stdout", NoEncoding())
    assert r._console_supports_unicode() is False
    assert rmod.StreamRenderer(console, plain_output=True)._safe_text("✓x") == "✓x"  # utf-8 last
    utf_stdout = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    monkeypatch.setattr(sys, "stdout", utf_stdout)
    assert r._console_supports_unicode() is True


@pytest.mark.parametrize("profile, expected", [("im", True), ("IM", False), ("terminal", False), ("", False)])
def test_im_profile_is_exact(profile, expected):
    r, _ = make_renderer(profile=profile)
    assert r._is_im_profile() is expected


@pytest.mark.parametrize("given, stored", [
    ("  t-1 \n", "t-1"), ("t2", "t2"), ("", None), ("   ", None), (None, None),
])
def test_artifact_thread_hint(given, stored):
    r, _ = make_renderer()
    r.set_artifact_thread_hint("old")
    r.set_artifact_thread_hint(given)
    assert r._artifact_thread_hint == stored


def test_artifact_thread_hint_refuses_non_text():
    r, _ = make_renderer()
    r.set_artifact_thread_hint("keep")
    with pytest.raises(TypeError):
        r.set_artifact_thread_hint(42)
    assert r._artifact_thread_hint == "keep"


def test_reset_turn_state_drops_held_output_and_stops_plan_region():
    r, _ = make_renderer()
    live = Live("plan", console=r.console, auto_refresh=False)
    live.start()
    r._collection_plan_live = live
    r._deferred_im_agent_message = "answer"
    r._deferred_collection_plan = {"steps": []}
    r._pending_historical_asks = {"k": {}}
    r._completed_thinking = {"m": {"text": "t", "thinking_time": 1}}
    r._rendered_ask_answers = {("m", "f")}
    r.set_artifact_thread_hint("t1")
    r.reset_turn_state()
    assert not live.is_started and r._collection_plan_live is None
    assert r._deferred_im_agent_message is None and r._deferred_collection_plan is None
    assert r._pending_historical_asks == {}
    assert r._completed_thinking == {"m": {"text": "t", "thinking_time": 1}}
    assert r._rendered_ask_answers == {("m", "f")}
    assert r._artifact_thread_hint == "t1"


# ---- fields that hold a map, list or set: a write through the field reaches the renderer ----------

def _grow(field):
    field["a"] += "+"


# (field, write through it, what a fresh read of the field then holds)
FIELD_WRITES = [
    ("_stream_buffers", lambda f: f.__setitem__("a", "x"), {"a": "x", "b": "bee"}),
    ("_stream_buffers", _grow, {"a": "ay+", "b": "bee"}),
    ("_stream_buffers", lambda f: f.__delitem__("a"), {"b": "bee"}),
    ("_stream_buffers", lambda f: f.pop("a"), {"b": "bee"}),
    ("_stream_buffers", lambda f: f.popitem(), {"a": "ay"}),
    ("_stream_buffers", lambda f: f.setdefault("c", "sea"), {"a": "ay", "b": "bee", "c": "sea"}),
    ("_stream_buffers", lambda f: f.update({"a": "A"}, c="C"), {"a": "A", "b": "bee", "c": "C"}),
    ("_stream_buffers", lambda f: f.clear(), {}),
    ("_stream_buffers", lambda f: f.__ior__({"c": "C"}), {"a": "ay", "b": "bee", "c": "C"}),
    ("_stream_started", lambda f: f.add("s"), {"s"}),
    ("_open_stream_ids", lambda f: f.add("s"), {"s"}),
    ("_completed_thinking", lambda f: f.__setitem__("m", {"text": "t"}), {"m": {"text": "t"}}),
    ("_pending_mcp_tools", lambda f: f.__setitem__("k", {"tool_name": "t"}), {"k": {"tool_name": "t"}}),
    ("_rendered_ask_answers", lambda f: f.add(("m", "f")), {("m", "f")}),
    ("_pending_historical_asks", lambda f: f.__setitem__("k", {}), {"k": {}}),
    ("_deferred_im_recommended_questions", lambda f: f.append("q"), ["q"]),
    ("_loading_messages", lambda f: f.clear(), []),
]


@pytest.mark.parametrize("field, write, held", FIELD_WRITES)
def test_a_write_through_a_container_field_reaches_the_renderer(field, write, held):
    r, _ = make_renderer()
    r._stream_buffers = {"a": "ay", "b": "bee"}
    write(getattr(r, field))
    assert getattr(r, field) == held


@pytest.mark.parametrize("write", [
    lambda f: f.__setitem__("a", 5),
    lambda f: f.update({"c": "sea", "d": None}),
    lambda f: f.update({"c": "sea"}, d=b"dee"),
    lambda f: f.setdefault("c"),
    lambda f: f.__ior__({"c": "sea", "d": 4}),
])
def test_stream_buffers_refuse_a_value_that_is_not_text_and_keep_what_they_hold(write):
    r, _ = make_renderer()
    r._stream_buffers = {"a": "ay"}
    with pytest.raises(TypeError, match="must be str"):
        write(r._stream_buffers)
    with pytest.raises(TypeError, match="must be str"):
        r._stream_buffers = {"a": "ay", "b": 1}
    assert r._stream_buffers == {"a": "ay"}


def test_stream_buffers_read_as_a_mapping():
    r, _ = make_renderer()
    r._stream_buffers = {"a": "ay", "b": "bee"}
    view = r._stream_buffers
    assert isinstance(view, collections.abc.MutableMapping)
    assert (len(view), list(view), "a" in view, "z" in view) == (2, ["a", "b"], True, False)
    assert (view.get("a"), view.get("z"), view.get("z", "-")) == ("ay", None, "-")
    assert (list(view.keys()), list(view.values()), list(view.items())) == (
        ["a", "b"], ["ay", "bee"], [("a", "ay"), ("b", "bee")])
    assert repr(view) == "{'a': 'ay', 'b': 'bee'}"
    assert view == r._stream_buffers and view != {"a": "ay"}
    with pytest.raises(KeyError):
        view["z"]
    with pytest.raises(KeyError):
        del view["z"]
    with pytest.raises(TypeError):
        hash(view)
    r._stream_buffers = view  # assigning the field its own view keeps the texts
    assert view == {"a": "ay", "b": "bee"}


def test_stream_buffers_merge_and_copy_as_a_dict_does():
    r, _ = make_renderer()
    r._stream_buffers = {"a": "ay", "b": "bee"}
    view = r._stream_buffers
    assert view | {"b": "B", "c": "C"} == {"a": "ay", "b": "B", "c": "C"}
    assert {"b": "B", "c": "C"} | view == {"b": "bee", "c": "C", "a": "ay"}
    with pytest.raises(TypeError):
        view | [("c", "C")]
    copies = [view.copy(), copy.copy(view), copy.deepcopy(view)]
    view["a"] = "changed"
    assert all(type(c) is dict and c == {"a": "ay", "b": "bee"} for c in copies)
    merged = view
    merged |= {"c": "sea"}
    assert merged is view and r._stream_buffers == {"a": "changed", "b": "bee", "c": "sea"}
