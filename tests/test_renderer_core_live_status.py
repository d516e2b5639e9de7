"""The live status region, its text, and the animation thread "agent-thinking-sweep"."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from kit.render_capture import make_renderer

SHOW_CURSOR = "\x1b[?25h"
HIDE_CURSOR = "\x1b[?25l"
DIVIDER = "─" * 28


def _sweep_threads():
    return [t for t in threading.enumerate() if t.name == "agent-thinking-sweep" and t.is_alive()]


def _erased(written):
    """The region was taken down: the cursor shown again after it was hidden, lines cleared last."""
    return (written.rfind(SHOW_CURSOR) > written.rfind(HIDE_CURSOR) >= 0
            and written.rstrip("\r").endswith("\x1b[2K"))


def _wait_for(predicate, timeout=3.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


@pytest.fixture
def live():
    """A rich renderer with the live status allowed; any region left up is stopped afterwards."""
    made = []

    def make(**kwargs):
        r, out = make_renderer(**kwargs)
        made.append(r)
        return r, out

    yield make
    for r in made:
        r._stop_thinking_status()
    assert _wait_for(lambda: not _sweep_threads())


def _windows(text, line_no):
    """(start, end) of the "bold white" spans on one line, relative to that line."""
    starts = [0]
    for line in text.plain.split("\n"):
        starts.append(starts[-1] + len(line) + 1)
    lo, hi = starts[line_no], starts[line_no + 1] - 1
    return [(s.start - lo, s.end - lo) for s in text.spans
            if str(s.style) == "bold white" and lo <= s.start < hi]


def test_start_shows_region_and_one_thread_and_stop_erases_it(live):
    r, out = live()
    r._loading_next_switch_at = 0.0
    r._ensure_thinking_status()
    assert r._loading_next_switch_at > time.monotonic() + 1.5  # a fresh region keeps its message 1.8 s
    status, thread = r._thinking_status, r._thinking_animation_thread
    assert status is not None and r._thinking_stop_event is not None
    assert thread.name == "agent-thinking-sweep" and thread.daemon and thread.is_alive()
    r._ensure_thinking_status()  # a second call leaves the one region and thread
    assert r._thinking_status is status and r._thinking_animation_thread is thread
    assert _sweep_threads() == [thread]
    assert HIDE_CURSOR in out.text()

    r._agent_thinking_active = True
    r._static_thinking_notice_visible = True
    r._stop_thinking_status()
    assert (r._thinking_status, r._thinking_stop_event, r._thinking_animation_thread) == (None, None, None)
    assert not r._agent_thinking_active and not r._static_thinking_notice_visible
    thread.join(1.0)
    assert not thread.is_alive()
    written = out.text()
    assert _erased(written)
    r._stop_thinking_status()  # stopping again is harmless
    assert out.text() == written


@pytest.mark.parametrize("options", [
    dict(plain=True), dict(no_color=True), dict(encoding="cp1252"), dict(live_status_enabled=False),
])
def test_region_is_never_started_where_it_cannot_show(live, options):
    r, out = live(**options)
    r._ensure_thinking_status()
    r.render_message({"type": "tool_execution", "tool_name": "search"})
    assert r._thinking_status is None and r._thinking_animation_thread is None
    assert not _sweep_threads()
    assert HIDE_CURSOR not in out.text()


def test_switching_the_region_off_and_on(live):
    r, out = live()
    r._ensure_thinking_status()
    thread = r._thinking_animation_thread
    r.set_live_status_enabled(0)
    assert r._live_status_enabled is False and r._thinking_status is None
    thread.join(1.0)
    assert not thread.is_alive()
    r._ensure_thinking_status()
    assert r._thinking_status is None
    written = out.text()
    r.set_live_status_enabled("yes")
    assert r._live_status_enabled is True and r._thinking_status is None and out.text() == written
    r.render_message({"type": "step_started", "title": "next"})
    assert r._thinking_status is not None


@pytest.mark.parametrize("msg, historical, open_streams, starts", [
    ({"type": "tool_execution", "tool_name": "t"}, False, set(), True),
    ({"type": "tool_execution", "tool_name": "t"}, True, set(), False),
    ({"type": "thinking_commentary", "message_id": "m"}, True, set(), False),
    ({"type": "step_progress"}, False, {"stream-1"}, False),
    ({"type": "mcp_message", "status": "running", "message_id": "m"}, False, set(), True),
    ({"type": "tool_completed", "tool_name": "t"}, False, set(), False),
    ({"type": "agent_message", "agent_message": "hi"}, False, set(), False),
])
def test_which_messages_start_the_region(live, msg, historical, open_streams, starts):
    r, _ = live()
    r._open_stream_ids = open_streams
    r.render_message(msg, historical=historical)
    assert (r._thinking_status is not None) is starts


@pytest.mark.parametrize("kind", ["commentary", "child_step_commentary", "inter_child_text"])
@pytest.mark.parametrize("deltas", [0, 1])
def test_agent_thinking_waits_for_an_open_stream_to_complete(live, kind, deltas):
    r, _ = live()
    r.render_message({"type": kind, "phase": "start", "message_id": 7})
    for _ in range(deltas):
        r.render_message({"type": kind, "phase": "delta", "message_id": 7, "delta": "half"})
    r.render_message({"type": "agent_thinking", "message": "Reading"})
    assert r._thinking_status is None and r._agent_thinking_active
    # The completion is still one of the stream's messages: it starts nothing either.
    r.render_message({"type": kind, "phase": "complete", "message_id": 7})
    assert r._thinking_status is None and r._open_stream_ids == set()
    r.render_message({"type": "agent_thinking", "message": "Reading"})
    assert r._thinking_status is not None
    assert r._thinking_status.renderable.text.plain.startswith("✨ Reading\n")


@pytest.mark.parametrize("msg", [
    {"type": "complete"}, {"type": "interrupted"}, {"type": "terminated"}, {"type": "error_update"},
    {"type": "ask_message", "status": "called", "questions": []},
])
def test_end_and_question_messages_stop_the_region(live, msg):
    r, _ = live()
    r.render_message({"type": "agent_thinking", "message": "working"})
    assert r._thinking_status is not None and r._agent_thinking_active
    r.render_message(msg)
    assert r._thinking_status is None and not r._agent_thinking_active


def test_inline_text_ends_its_line_before_the_region_is_drawn_below_it(live):
    """The region is erased a whole line at a time: drawn after unended inline text, it would wipe it."""
    r, out = live()
    r.render_message({"type": "commentary", "phase": "delta", "message_id": "c", "delta": "talk"})
    r.render_message({"type": "tool_execution", "tool_name": "search", "message_id": "t"})
    assert r._thinking_status is not None
    assert out.text().split("talk", 1)[1].startswith("\n")
    r._stop_thinking_status()
    assert "talk" in out.plain().splitlines()


def test_agent_thinking_refreshes_a_running_region(live):
    r, _ = live()
    r.render_message({"type": "step_started", "step_index": 1, "title": "x"})
    r.render_message({"type": "agent_thinking", "step_index": 1, "message": "Reading"})
    text = r._thinking_status.renderable.text
    assert text.plain.split("\n")[0] == "✨ step 1 Reading"


def test_status_text_with_nothing_else_to_show():
    r, _ = make_renderer()
    r._loading_message = "Crunching through the next steps..."
    text = r._format_thinking_status_text()
    assert text.plain == DIVIDER + "\n⏳ Crunching through the next steps..."
    assert [str(s.style) for s in text.spans] == ["dim", "dim cyan"]


def test_status_text_lines_in_order():
    r, _ = make_renderer()
    r._agent_thinking_active = True
    r._thinking_plain_text = ""
    r._thinking_block_open = True
    r._thinking_line_buf = "  first\n\n second  "
    r._pending_mcp_tools = {"a": {"tool_name": "search", "sweep_index": 0},
                            "b": {"tool_name": "fetch [/x]", "sweep_index": 0}}
    r._loading_message = "Polishing the response for you..."
    lines = r._format_thinking_status_text().plain.split("\n")
    assert lines == ["✨ thinking...", "🧠 first second", "🔧 search", "🔧 fetch [/x]", DIVIDER,
                     "⏳ Polishing the response for you..."]


@pytest.mark.parametrize("thinking, tool, shown", [
    ("plan\nthe\r\nwork", "fetch\nrows", ["✨ plan the work", "🔧 fetch rows"]),
    ("x" * 100, "t" * 100, ["✨ " + "x" * 34 + "…", "🔧 " + "t" * 34 + "…"]),  # glyphs take two cells
    ("字" * 30, "line\n" * 30, ["✨ " + "字" * 17 + "…", "🔧 " + " ".join(["line"] * 7) + "…"]),
])
def test_status_lines_keep_to_one_row_beside_the_spinner(thinking, tool, shown):
    """The region is erased by counting rows: a line the terminal would wrap leaves stale rows."""
    from rich.cells import cell_len

    r, _ = make_renderer(width=40)
    r._agent_thinking_active = True
    r._thinking_plain_text = thinking
    r._pending_mcp_tools = {"k": {"tool_name": tool, "sweep_index": 0}}
    lines = r._format_thinking_status_text().plain.split("\n")
    assert lines[:2] == shown and len(lines) == 4
    assert all(cell_len(line) <= 38 for line in lines)


@pytest.mark.parametrize("tools, thinking, tool_lines", [
    (8, False, ["🔧 t0", "🔧 t1", "🔧 t2", "🔧 t3", "🔧 t4", "🔧 t5", "🔧 t6", "🔧 t7"]),
    (9, False, ["🔧 t0", "🔧 t1", "🔧 t2", "🔧 t3", "🔧 t4", "🔧 t5", "🔧 t6", "🔧 … and 2 more"]),
    (40, True, ["🔧 t0", "🔧 t1", "🔧 t2", "🔧 t3", "🔧 t4", "🔧 t5", "🔧 … and 34 more"]),
])
def test_pending_tools_past_the_screen_are_counted_on_one_line(tools, thinking, tool_lines):
    """A region taller than the screen cannot be erased whole: it keeps two rows under the height."""
    r, _ = make_renderer()
    r.console.height = 12
    r._agent_thinking_active = thinking
    r._pending_mcp_tools = {f"k{i}": {"tool_name": f"t{i}", "sweep_index": 0} for i in range(tools)}
    lines = r._format_thinking_status_text().plain.split("\n")
    assert [line for line in lines if line.startswith("🔧")] == tool_lines
    assert len(lines) <= 10


@pytest.mark.parametrize("thinking, index, window", [
    ("abc", 0, [(2, 5)]), ("abc", 2, [(4, 5)]), ("abcdefgh", 1, [(3, 7)]), ("", 10, [(12, 13)]),
])
def test_thinking_line_sweep_window(thinking, index, window):
    r, _ = make_renderer()
    r._agent_thinking_active = True
    r._thinking_plain_text = thinking
    r._thinking_sweep_index = index
    assert _windows(r._format_thinking_status_text(), 0) == window


@pytest.mark.parametrize("name, index, window", [
    ("ab", 0, [(2, 4)]), ("ab", 1, [(3, 4)]), ("ab", 2, []), ("ab", 5, []), ("", 0, []),
])
def test_tool_line_sweep_window(name, index, window):
    r, _ = make_renderer()
    r._pending_mcp_tools = {"k": {"tool_name": name, "sweep_index": index}}
    assert _windows(r._format_thinking_status_text(), 0) == window


WORDS = " ".join(f"w{n:02}" for n in range(40))


@pytest.mark.parametrize("width, buf, tail", [
    (80, "   ", "🧠 "),
    (80, "word " * 30, "🧠 …" + ("word " * 30).strip()[-73:]),  # tail width 74
    # Narrower than the tail width: the row beside the spinner (38 cells, 3 of them the glyph and
    # its blank) still ends with the newest word.
    (40, WORDS, "🧠 …" + WORDS[-34:]),
    (40, "思考" * 40, "🧠 …考" + "思考" * 8),  # two cells a character
])
def test_thinking_tail(width, buf, tail):
    from rich.cells import cell_len

    r, _ = make_renderer(width=width)
    r._thinking_block_open = True
    r._thinking_line_buf = buf
    line = r._format_thinking_status_text().plain.split("\n")[0]
    assert line == tail
    assert cell_len(line) <= width - 2


@pytest.mark.parametrize("deltas", [
    ["word "] * 600,                            # past the folds of the kept pieces
    ["head "] * 50 + [" " * 40] * 30 + ["end"],  # blank deltas: the tail reaches further back
    ["x" * 10] * 30,                             # one long word
    [" \n"] * 200 + ["a b"],                     # shorter than the row once compacted
])
def test_thinking_tail_of_a_streamed_block(deltas):
    r, _ = make_renderer(width=80)
    r._thinking_block_open = True
    for delta in deltas:
        r._write_thinking_delta(delta)
    compact = " ".join("".join(deltas).split())
    expected = "🧠 " + (compact if len(compact) <= 74 else "…" + compact[-73:])
    assert r._format_thinking_status_text().plain.split("\n")[0] == expected


def test_ticks_sweep_and_rotate_the_loading_message(live):
    r, _ = live()
    r._pending_mcp_tools = {"k": {"tool_name": "ab", "sweep_index": 0}}
    r.render_message({"type": "agent_thinking", "message": "abcdef"})
    r._ensure_thinking_status()
    assert _wait_for(lambda: r._thinking_sweep_index >= 2)
    with r._thinking_lock:
        sweep = r._thinking_sweep_index
        tool_sweep = r._pending_mcp_tools["k"]["sweep_index"]
        r._loading_next_switch_at = 0.0
    assert 0 <= sweep < 6 and 0 <= tool_sweep < 6
    assert _wait_for(lambda: r._loading_next_switch_at > time.monotonic() + 1.0)
    assert r._loading_message in r._loading_messages
    shown = r._thinking_status.renderable.text.plain
    assert shown.startswith("✨ abcdef\n🔧 ab\n" + DIVIDER)


def test_pending_tools_outlive_a_stop(live):
    r, _ = live()
    r._pending_mcp_tools = {"k": {"tool_name": "slow", "sweep_index": 3}}
    r._ensure_thinking_status()
    r._stop_thinking_status()
    assert r._pending_mcp_tools == {"k": {"tool_name": "slow", "sweep_index": r._pending_mcp_tools["k"]["sweep_index"]}}
    r._ensure_thinking_status()
    assert "🔧 slow" in r._thinking_status.renderable.text.plain


def test_a_failing_tick_ends_the_thread_quietly(live):
    r, out = live()
    r._ensure_thinking_status()
    thread = r._thinking_animation_thread
    with r._thinking_lock:
        r._pending_mcp_tools = {"k": {"tool_name": "x", "sweep_index": "not a number"}}
        r._loading_messages = []  # random.choice of nothing raises on the next switch
        r._loading_next_switch_at = 0.0
    thread.join(2.0)
    assert not thread.is_alive()
    assert "Traceback" not in out.text()
    r._stop_thinking_status()
    assert _erased(out.text())


# The animation ends on a failing tick and leaves its region up; the renderer is then dropped.
TICK_FAILS_THEN_RENDERER_DROPPED = textwrap.dedent("""
    thread = r._thinking_animation_thread
    with r._thinking_lock:
        r._loading_messages = []
        r._loading_next_switch_at = 0.0
    thread.join(5.0)
    assert not thread.is_alive() and r._thinking_status is not None
    del r, thread
    import gc; gc.collect()
""")


@pytest.mark.parametrize("last_line", ["", "r._stop_thinking_status()", TICK_FAILS_THEN_RENDERER_DROPPED])
def test_process_exit_erases_the_region_and_waits_out_the_thread(last_line):
    script = textwrap.dedent("""
        import sys
        from rich.console import Console
        from cli.renderer import StreamRenderer
        console = Console(file=sys.stdout, force_terminal=True, color_system="truecolor", width=60)
        r = StreamRenderer(console)
        r.render_message({"type": "agent_thinking", "message": "busy"})
        r.render_message({"type": "tool_execution", "tool_name": "search"})
        assert r._thinking_status is not None
    """) + last_line + "\n"
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=30, env=env)
    assert done.returncode == 0, done.stderr.decode()
    output = done.stdout.decode()
    assert _erased(output)
    assert done.stderr == b""
