"""Collection plan: snapshots, step statuses, the panel, and its held and live presentations."""
import os
import subprocess
import sys
import time

import pytest

from kit.render_capture import make_renderer


def _make(**kwargs):
    kwargs.setdefault("live_status_enabled", False)
    return make_renderer(**kwargs)


def _plan(steps, **fields):
    return dict({"type": "collection_plan", "plan": {"steps": steps}}, **fields)


def _body(out):
    """The rows inside the last panel printed, without borders and padding."""
    lines = out.lines()
    top, bottom = [i for i, line in enumerate(lines) if line.startswith(("╭", "╰", "+"))][-2:]
    return [line[2:].rstrip("│|").rstrip() for line in lines[top + 1:bottom]]


STEPS = [{"step_index": 1, "description": "Collect shops"},
         {"step_index": 2, "description": "Rank products"},
         {"step_index": 3, "description": "Write report"}]


# ---- snapshot ---------------------------------------------------------------------------------

@pytest.mark.parametrize("msg, snapshot", [
    ({"steps": STEPS, "reasoning": " why "},
     {"reasoning": "why", "steps": [], "total_steps": 0, "current_step_index": "-"}),
    ({"plan": {"steps": [STEPS[0], "text", 5, {"description": "  "}], "current_step_index": 2},
      "current_step_index": 0},
     {"reasoning": "", "steps": [{"step_index": 1, "description": "Collect shops", "status": ""},
                                 {"step_index": "?", "description": "", "status": ""}],
      "total_steps": 2, "current_step_index": 2}),
    ({"plan": {"steps": STEPS[:1], "reasoning": "plan's"}, "total_steps": 10, "reasoning": "msg's"},
     {"reasoning": "msg's", "steps": [{"step_index": 1, "description": "Collect shops", "status": ""}],
      "total_steps": 10, "current_step_index": "-"}),
    ({"plan": {"steps": [{"step_index": None, "description": 7, "status": " Done "}], "reasoning": 1.5}},
     {"reasoning": "1.5", "steps": [{"step_index": None, "description": "7", "status": "Done"}],
      "total_steps": 1, "current_step_index": "-"}),
    # values that cannot be walked, or walk to no objects, give no steps
    ({"plan": {"steps": 5}}, {"reasoning": "", "steps": [], "total_steps": 0, "current_step_index": "-"}),
    ({"plan": {"steps": True}}, {"reasoning": "", "steps": [], "total_steps": 0, "current_step_index": "-"}),
    ({"plan": {"steps": "abc"}}, {"reasoning": "", "steps": [], "total_steps": 0, "current_step_index": "-"}),
    ({"plan": {"steps": {"a": {}}}}, {"reasoning": "", "steps": [], "total_steps": 0, "current_step_index": "-"}),
    ({"plan": ["not", "an", "object"], "total_steps": "3"},
     {"reasoning": "", "steps": [], "total_steps": "3", "current_step_index": "-"}),
])
def test_normalized_snapshot(msg, snapshot):
    r, _ = _make()
    got = r._normalize_collection_plan_snapshot(msg)
    assert got == snapshot and list(got) == ["reasoning", "steps", "total_steps", "current_step_index"]


@pytest.mark.parametrize("value, index", [
    (3, 3), (True, 1), (False, 0), (2.7, 2), (-2.7, -2), ("3", 3), (" -3 ", -3), ("2.5", None), ("-", None),
    ("?", None), (None, None), ([1], None), ({"a": 1}, None), (float("nan"), None), (float("inf"), None),
    (10 ** 30, 10 ** 30),
])
def test_coerce_step_index(value, index):
    r, _ = _make()
    assert r._coerce_step_index(value) == index


@pytest.mark.parametrize("step_index, raw_status, current, resolved", [
    (9, "Done ", 1, "completed"), (9, "SUCCESS", None, "completed"),
    (1, "in_progress", None, "current"), (1, "started", 5, "current"),
    (1, "pending", 2, "pending"), (3, "queued", 2, "pending"),
    (1, "", 2, "completed"), (2, "", 2, "current"), (3, "", 2, "pending"),
    ("2", "", 2, "current"), (1, "failed", 2, "completed"), (3, "failed", 2, "pending"),
    (1, "in-progress", 2, "completed"), ("?", "", 2, "pending"), (1, "", None, "pending"),
])
def test_resolved_status(step_index, raw_status, current, resolved):
    r, _ = _make()
    got = r._resolve_collection_plan_status(step_index=step_index, raw_status=raw_status,
                                           current_step_number=current)
    assert got == resolved


@pytest.mark.parametrize("kwargs", [
    {"step_index": 1, "raw_status": 5, "current_step_number": 1},
    {"step_index": 1, "raw_status": "", "current_step_number": "2"},
])
def test_resolved_status_refuses_wrong_types(kwargs):
    r, _ = _make()
    with pytest.raises(TypeError):
        r._resolve_collection_plan_status(**kwargs)


# ---- panel ----------------------------------------------------------------------------------------

def test_panel_marks_steps_by_position_and_word():
    r, out = _make()
    steps = STEPS + [{"description": "No index"}, {"step_index": 5, "description": " ", "status": "done"}]
    r.render_message(_plan(steps, current_step_index="2", reasoning="Because [/x] :memo:"))
    assert _body(out) == ["Collection plan (5 step(s))", "Because [/x] :memo:", "✓ 1. Collect shops",
                          "◉ 2. Rank products", "○ 3. Write report", "○ ?. No index", "✓ 5. (no description)"]


def test_panel_markers_without_a_utf_encoding():
    r, out = _make(encoding="cp1252")
    r.render_message(_plan(STEPS, current_step_index=2))
    assert _body(out)[1:] == ["[x] 1. Collect shops", "[>] 2. Rank products", "[ ] 3. Write report"]
    assert r._collection_plan_marker("current") in ("[bold cyan][>][/bold cyan]", "[bold cyan]\\[>][/bold cyan]")


def test_marker_styles():
    r, out = _make(color_system="standard")
    r.render_message(_plan(STEPS, current_step_index=2))
    text = out.text()
    assert "\x1b[32m✓\x1b[0m" in text and "\x1b[1;36m◉\x1b[0m" in text and "\x1b[2m○\x1b[0m" in text


def test_panel_for_a_plan_without_steps():
    r, out = _make()
    r.render_message({"type": "collect-plan", "steps": STEPS, "reasoning": "r", "total_steps": 3})
    assert _body(out) == ["Collection plan (3 step(s))", "r"]


def test_immediate_mode_prints_a_panel_per_message():
    r, out = _make()
    for current in (1, 2):
        r.render_message(_plan(STEPS, current_step_index=current))
    assert out.plain().count("Collection plan") == 2


def test_plain_output_shows_no_plan():
    r, out = _make(plain=True, sticky_collection_plan_live=True)
    r.render_message(_plan(STEPS))
    r.render_message({"type": "complete"})
    assert out.plain() == "" and r._deferred_collection_plan is None


def test_held_mode_prints_only_the_last_snapshot_at_the_end():
    r, out = _make(defer_collection_plan=True)
    for current in (1, 2, 3):
        r.render_message(_plan(STEPS, current_step_index=current))
    assert out.plain() == ""
    r.render_message({"type": "complete"})
    assert out.plain().count("Collection plan") == 1
    assert "◉ 3. Write report" in out.plain()


def test_live_mode_redraws_one_region_and_leaves_one_panel():
    r, out = _make(sticky_collection_plan_live=True)
    r.render_message(_plan(STEPS, current_step_index=1))
    live = r._collection_plan_live
    assert live is not None and live.is_started
    r.render_message(_plan(STEPS, current_step_index=2))
    r.render_message(_plan(STEPS, current_step_index=3))
    assert r._collection_plan_live is live
    drawn = out.plain()
    assert "◉ 1. Collect shops" in drawn and "◉ 3. Write report" in drawn
    r.render_message({"type": "complete"})
    assert r._collection_plan_live is None and not live.is_started
    assert r.console._live_stack == []
    # the region is erased, then the last snapshot is printed for good, as the last output
    assert out.plain().endswith("╯\n") and "◉ 3. Write report" in _body(out)
    assert r._deferred_collection_plan is None


def test_stopping_the_live_region_twice_is_harmless():
    r, _ = _make(sticky_collection_plan_live=True)
    r._stop_collection_plan_live()
    r.render_message(_plan(STEPS))
    r._stop_collection_plan_live()
    r._stop_collection_plan_live()
    assert r._collection_plan_live is None and r.console._live_stack == []


@pytest.mark.parametrize("plan_first", [True, False])
def test_live_plan_region_waits_while_commentary_is_written_inline(plan_first):
    """A region is drawn below whole lines only: while streamed commentary has its line open, the
    plan region is off the screen (its content kept up to date) and it comes back once the line ends."""
    r, out = _make(sticky_collection_plan_live=True)

    def stream(phase, **kw):
        return dict({"type": "commentary", "phase": phase, "message_id": "c"}, **kw)

    if plan_first:
        r.render_message(_plan(STEPS, current_step_index=1))
    r.render_message(stream("start"))
    r.render_message(stream("delta", delta="Hel"))
    r.render_message(_plan(STEPS, current_step_index=2))  # a snapshot while the line is open
    assert r._collection_plan_live is not None and not r._collection_plan_live.is_started
    r.render_message(stream("delta", delta="lo world"))
    assert "Hello world" in out.plain()  # nothing drawn between the pieces
    r.render_message(stream("complete"))
    live = r._collection_plan_live
    assert live.is_started and r.console._live_stack == [live]
    assert out.plain().rstrip().endswith("╯") and "◉ 2. Rank products" in _body(out)
    r.render_message({"type": "complete"})
    assert r.console._live_stack == [] and out.plain().count("Hello world") == 1


@pytest.mark.parametrize("leave", ["stop", "inline text"])
def test_a_plan_region_taller_than_the_screen_leaves_no_rows_behind(leave):
    """The region is drawn cropped to the screen; taking it down must not draw it whole first, since
    only the rows still on screen can be erased."""
    r, out = _make(sticky_collection_plan_live=True)
    r.console.height = 10
    r.render_message(_plan([{"step_index": i, "description": f"Step number {i}"} for i in range(1, 31)]))
    shown = len(out.text())
    if leave == "stop":
        r._stop_collection_plan_live()
    else:
        r.render_message({"type": "commentary", "phase": "delta", "message_id": "c", "delta": "talk"})
    assert "Step number" not in out.text()[shown:]
    if leave == "inline text":  # held back with its content, and back once the line ends
        r.render_message({"type": "commentary", "phase": "complete", "message_id": "c"})
        assert r._collection_plan_live.is_started and "Step number 1 " in out.text()[shown:]
        r._stop_collection_plan_live()


def _wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


def _status_live(r):
    return r._thinking_status._live if r._thinking_status is not None else None


def test_live_plan_and_live_status_share_the_terminal():
    """The status stops and starts many times while the plan stays; neither region may end up hidden
    under one that has stopped."""
    r, out = _make(sticky_collection_plan_live=True, live_status_enabled=True)
    try:
        r.render_message({"type": "agent_thinking", "message": "planning"})
        assert r._thinking_status is not None
        r.render_message(_plan(STEPS, current_step_index=1))
        plan = r._collection_plan_live
        assert r.console._live_stack == [plan, _status_live(r)]

        r.render_message({"type": "commentary", "phase": "start", "message_id": "c"})  # stops the status
        assert r._thinking_status is None and r.console._live_stack == [plan]
        r.render_message({"type": "commentary", "phase": "complete", "message_id": "c", "final_text": "ok"})

        r.render_message({"type": "tool_execution", "tool_name": "search"})  # starts it again
        status = _status_live(r)
        assert r.console._live_stack == [plan, status]
        # the animation tick draws the status with its tool line
        assert _wait_for(lambda: "search" in out.plain())

        r.reset_turn_state()  # stops the plan while the status runs
        assert r._collection_plan_live is None
        assert r.console._live_stack == [_status_live(r)] and _status_live(r).is_started
        # the status alone keeps being drawn by its tick, without a redraw that loops on itself
        drawn = len(out.text())
        assert _wait_for(lambda: len(out.text()) > drawn + 200)
        assert "Traceback" not in out.text() and "RecursionError" not in out.text()
        assert r._thinking_animation_thread.is_alive()
    finally:
        r._stop_thinking_status()
        r._stop_collection_plan_live()
    assert r.console._live_stack == []


@pytest.mark.parametrize("before_plan, after_plan, ending", [
    ("", "", ""),
    ("", "", "raise SystemExit(3)"),
    ('r.render_message({"type": "agent_thinking", "message": "busy"})', "", "raise SystemExit(3)"),
    ("", 'r.render_message({"type": "tool_execution", "tool_name": "search"})', ""),
])
def test_process_exit_takes_the_plan_region_down(before_plan, after_plan, ending):
    """However the process ends with a plan region up (a live status on top of it or not), the
    region is erased and the cursor shown again, with nothing on standard error."""
    script = "\n".join([
        "import sys",
        "from rich.console import Console",
        "from cli.renderer import StreamRenderer",
        'console = Console(file=sys.stdout, force_terminal=True, color_system="truecolor", width=60)',
        "r = StreamRenderer(console, sticky_collection_plan_live=True)",
        before_plan,
        'r.render_message({"type": "collection_plan", "plan": {"steps": [{"step_index": 1, "description": "a"}]}})',
        after_plan,
        "assert r._collection_plan_live is not None",
        ending,
    ]) + "\n"
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=30, env=env)
    assert done.returncode == (3 if ending else 0), done.stderr.decode()
    written = done.stdout.decode()
    show, hide = written.rfind("\x1b[?25h"), written.rfind("\x1b[?25l")
    assert show > hide >= 0 and written.rstrip("\r").endswith("\x1b[2K")
    assert done.stderr == b""
