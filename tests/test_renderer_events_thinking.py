"""Commentary streams, thinking blocks, their one-row and duration helpers, and the thinking history."""
import pytest

from kit.render_capture import make_renderer


def _make(plain=False, width=80, **kwargs):
    return make_renderer(plain=plain, width=width, live_status_enabled=False, **kwargs)



def _send(r, *messages, historical=False):
    for msg in messages:
        r.render_message(msg, historical=historical)


def _stream(kind, mid, *deltas, **complete):
    msgs = [{"type": kind, "phase": "start", "message_id": mid}]
    msgs += [{"type": kind, "phase": "delta", "message_id": mid, "delta": d} for d in deltas]
    msgs.append(dict({"type": kind, "phase": "complete", "message_id": mid}, **complete))
    return msgs


# ---- helpers shared with other displays ---------------------------------------------------------

@pytest.mark.parametrize("width, panel, row", [(40, 56, 28), (80, 78, 58), (120, 86, 92), (200, 86, 92)])
def test_panel_and_row_widths_follow_the_console(width, panel, row):
    r, _ = _make(width=width)
    assert r._thinking_panel_width() == panel
    assert len(r._single_row_thinking_text("y" * 300)) == row


@pytest.mark.parametrize("plain, expected", [(False, "…" + "abcdefghij" * 20), (True, "..." + "abcdefghij" * 20)])
def test_single_row_keeps_the_end(plain, expected):
    r, _ = _make(plain=plain)
    text = "abcdefghij" * 20
    out = r._single_row_thinking_text(text)
    assert len(out) == 58
    assert out == expected[:3 if plain else 1] + text[-(55 if plain else 57):]


def test_single_row_compacts_white_space():
    r, _ = _make()
    assert r._single_row_thinking_text("  one\n\ttwo   three \n") == "one two three"


@pytest.mark.parametrize("value, text", [
    (0, "0.0s"), (5, "5.0s"), (59.94, "59.9s"), (60, "1m 00s"), (75.9, "1m 15s"), (125.7, "2m 05s"),
    (3600, "60m 00s"), (-5, "-5.0s"), (True, "1.0s"),
    ("5", "unknown"), (None, "unknown"), ([1], "unknown"),
    (float("nan"), "unknown"), (float("inf"), "unknown"), (float("-inf"), "unknown"),
])
def test_format_duration(value, text):
    r, _ = _make()
    assert r._format_duration(value) == text


# ---- commentary streams -------------------------------------------------------------------------

def test_rich_commentary_is_written_inline_and_ended_by_the_completion():
    r, sink = _make()
    _send(r, *_stream("commentary", "c1", "Hel", "lo"))
    assert sink.plain() == "Hello\n"
    assert not r._stream_buffers and not r._open_stream_ids and not r._stream_started
    assert r._active_stream_id is None


@pytest.mark.parametrize("complete, shown", [
    ({}, "Hello"),
    ({"final_text": "Final words"}, "Final words"),
    ({"final_text": "   "}, "Hello"),
    ({"final_text": 7}, "Hello"),
])
def test_plain_commentary_is_printed_whole_at_completion(complete, shown):
    r, sink = _make(plain=True)
    msgs = _stream("child_step_commentary", "c1", "Hel", "lo", **complete)
    _send(r, *msgs[:-1])
    assert sink.plain() == ""
    _send(r, msgs[-1])
    assert sink.plain() == shown + "\n"


@pytest.mark.parametrize("count", [255, 256, 257, 1000])
def test_long_stream_keeps_every_delta_in_order(count):
    """Deltas are kept as pieces and folded in groups; the text must come out whole and in order."""
    r, sink = _make(plain=True)
    deltas = ["" if i % 17 == 0 else f"w{i} " for i in range(count)]
    msgs = _stream("commentary", "c1", *deltas)
    _send(r, *msgs[:-1])
    assert dict(r._stream_buffers) == {"c1": "".join(deltas)}
    _send(r, msgs[-1])
    assert sink.plain() == "".join(deltas).strip() + "\n"


def test_a_write_through_stream_buffers_is_what_the_stream_completes_with():
    r, sink = _make(plain=True)
    msgs = _stream("commentary", "c1", "Hel", "!")
    _send(r, *msgs[:2])
    r._stream_buffers["c1"] += "lo"
    _send(r, *msgs[2:])
    assert sink.plain() == "Hello!\n"


@pytest.mark.parametrize("plain", [False, True])
def test_commentary_arriving_only_as_completion_shows_its_final_text(plain):
    r, sink = _make(plain=plain)
    _send(r, {"type": "inter_child_text", "phase": "complete", "message_id": "c9", "final_text": "All set"})
    assert sink.plain() == "All set\n"
    r2, sink2 = _make(plain=plain)
    _send(r2, {"type": "commentary", "phase": "start", "message_id": "c9"},
          {"type": "commentary", "phase": "complete", "message_id": "c9", "final_text": "All set"})
    assert sink2.plain() == "All set\n"


def test_delta_without_id_is_printed_inline_in_rich_output_only():
    r, sink = _make()
    _send(r, {"type": "thinking_commentary", "phase": "delta", "delta": "think "},
          {"type": "commentary", "phase": "delta", "delta": "talk"})
    assert sink.plain() == "think talk"
    assert not r._stream_buffers and not r._thinking_block_open
    p, psink = _make(plain=True)
    _send(p, {"type": "commentary", "phase": "delta", "delta": "talk"})
    assert psink.plain() == "" and not p._stream_buffers


def test_interleaved_streams_start_a_new_line_on_each_switch():
    r, sink = _make()
    _send(r, {"type": "commentary", "phase": "start", "message_id": "A"},
          {"type": "commentary", "phase": "delta", "message_id": "A", "delta": "a1"},
          {"type": "commentary", "phase": "start", "message_id": "B"},
          {"type": "commentary", "phase": "delta", "message_id": "B", "delta": "b1"},
          {"type": "commentary", "phase": "delta", "message_id": "A", "delta": "a2"},
          {"type": "commentary", "phase": "delta", "message_id": "B", "delta": "b2"})
    assert sink.plain() == "a1\nb1\na2\nb2"
    assert r._active_stream_id == "B"
    assert dict(r._stream_buffers) == {"A": "a1a2", "B": "b1b2"}


@pytest.mark.parametrize("after, shown", [
    ({"type": "complete"}, "talk\n✓ complete\n"),
    ({"type": "agent_message", "message": "Answer"}, "talk\nAnswer\n"),
    ({"type": "terminated"}, "talk\nterminated: \n"),
    ({"type": "step_started", "step_index": 1}, "talk\nstep 1 step_started: \n"),
    ({"type": "turn_state", "state": "running"}, "talk"),
    ({"type": "metadata", "thread_id": "t"}, "talk"),
])
def test_output_after_an_unfinished_stream_starts_on_its_own_line(after, shown):
    r, sink = _make()
    _send(r, {"type": "commentary", "phase": "delta", "message_id": "A", "delta": "talk"}, after)
    assert sink.plain() == shown
    assert "A" in r._stream_buffers  # the stream itself stays open


def _delta(text, stream=None):
    return dict({"type": "commentary", "phase": "delta", "delta": text}, **({"message_id": stream} if stream else {}))


def _done(stream=None):
    return dict({"type": "commentary", "phase": "complete"}, **({"message_id": stream} if stream else {}))


@pytest.mark.parametrize("messages, shown", [
    # A stream resumed after other output goes on on the fresh line and is ended once.
    ([_delta("one", "A"), {"type": "step_started", "step_index": 2}, _delta("two", "A"), _done("A")],
     "one\nstep 2 step_started: \ntwo\n"),
    ([_delta("one", "A"), {"type": "step_started", "step_index": 2}, _done("A"), {"type": "complete"}],
     "one\nstep 2 step_started: \n✓ complete\n"),
    # Text without a message id keeps its line until other output or its own end.
    ([_delta("a"), _delta("b"), {"type": "complete"}], "ab\n✓ complete\n"),
    ([_delta("a"), {"type": "agent_message", "message": "Answer"}], "a\nAnswer\n"),
    ([_delta("a"), _done()], "a\n"),
    ([_delta("a", "A"), _delta("b"), _delta("c", "A"), _done("A")], "a\nb\nc\n"),
])
def test_inline_text_lines_end_once(messages, shown):
    r, sink = _make()
    _send(r, *messages)
    assert sink.plain() == shown


def test_numeric_message_id_is_keyed_by_its_text():
    r, _ = _make()
    _send(r, {"type": "commentary", "phase": "start", "message_id": 12},
          {"type": "commentary", "phase": "delta", "message_id": 12, "delta": "x"})
    assert dict(r._stream_buffers) == {"12": "x"} and "12" in r._open_stream_ids


@pytest.mark.parametrize("plain, msg, out", [
    (False, {"type": "commentary", "message": "Working on it"}, "commentary: Working on it\n"),
    (False, {"type": "child_step_commentary", "text": "Step two"}, "child step commentary: Step two\n"),
    (False, {"type": "commentary", "phase": "Delta", "message": "odd phase"}, "commentary: odd phase\n"),
    (True, {"type": "commentary", "message": "Working on it"}, "Working on it\n"),
    (False, {"type": "commentary", "message": ""}, ""),
    (True, {"type": "commentary"}, ""),
])
def test_one_shot_commentary(plain, msg, out):
    r, sink = _make(plain=plain)
    _send(r, msg)
    assert sink.plain() == out


@pytest.mark.parametrize("text", ["[/x] [b]b[/b]", ":memo: [true, null]", "trailing\\"])
def test_commentary_text_shows_as_typed(text):
    r, sink = _make()
    _send(r, {"type": "commentary", "message": text}, *_stream("commentary", "c", text))
    assert sink.plain() == "commentary: " + text + "\n" + text + "\n"
    p, psink = _make(plain=True)
    _send(p, {"type": "commentary", "message": text}, *_stream("commentary", "c", text))
    assert psink.plain() == text + "\n" + text + "\n"


def test_escape_sequences_in_commentary_do_not_reach_the_terminal():
    r, sink = _make(color_system=None)
    _send(r, *_stream("commentary", "c", "a\x1b[31mred\x1b[0m\x07", "\tb\nc"))
    out = sink.text()
    assert "\x1b" not in out and "\x07" not in out
    assert "red" in out and "b\nc" in out


@pytest.mark.parametrize("plain", [False, True])
def test_streamed_prose_keeps_bidirectional_controls(plain):
    r, sink = _make(plain=plain, color_system=None)
    _send(r, *_stream("commentary", "c", "Total \u202bשלום", " 42\u202c done"))
    assert sink.plain() == "Total \u202bשלום 42\u202c done\n"


# ---- thinking streams and blocks ----------------------------------------------------------------

def test_rich_thinking_stream_is_cached_and_leaves_no_line():
    r, sink = _make()
    msgs = _stream("thinking_commentary", "t1", "First idea. ", "Second idea.", thinking_time=12.34)
    _send(r, msgs[0])
    assert not r._thinking_block_open and "t1" in r._open_stream_ids
    _send(r, msgs[1])
    assert r._thinking_block_open and r._thinking_line_buf == "First idea. "
    _send(r, msgs[2])
    assert r._thinking_line_buf == "First idea. Second idea."
    _send(r, msgs[3])
    assert sink.plain() == ""
    assert not r._thinking_block_open and r._thinking_line_buf == ""
    assert {k: dict(v) for k, v in dict(r._completed_thinking).items()} == {
        "t1": {"text": "First idea. Second idea.", "thinking_time": 12.34}}


@pytest.mark.parametrize("thinking_time, duration", [(75, "1m 15s"), (None, "unknown"), (float("nan"), "unknown")])
def test_thinking_arriving_only_as_completion_prints_the_summary(thinking_time, duration):
    r, sink = _make()
    msg = {"type": "thinking_commentary", "phase": "complete", "message_id": "t2",
           "final_text": "Plan the query " * 10}
    if thinking_time is not None:
        msg["thinking_time"] = thinking_time
    _send(r, msg)
    compact = ("Plan the query " * 10).strip()
    assert sink.plain().splitlines() == ["🧠 Thinking for " + duration, "   …" + compact[-57:]]


def test_thinking_block_closed_early_prints_the_summary_at_completion():
    r, sink = _make()
    msgs = _stream("thinking_commentary", "t3", "weigh ", "options", thinking_time=3)
    _send(r, *msgs[:3])
    _send(r, {"type": "tool_execution", "tool_name": "x"})
    assert not r._thinking_block_open
    _send(r, *msgs[3:])
    assert sink.plain().splitlines() == ["🧠 Thinking for 3.0s", "   weigh options"]


def test_commentary_delta_closes_an_open_thinking_block():
    r, sink = _make()
    _send(r, {"type": "thinking_commentary", "phase": "start", "message_id": "t"},
          {"type": "thinking_commentary", "phase": "delta", "message_id": "t", "delta": "hmm"},
          {"type": "commentary", "phase": "delta", "message_id": "c", "delta": "Hi"})
    assert not r._thinking_block_open
    assert sink.plain() == "\nHi"


def test_plain_output_neither_shows_nor_caches_thinking():
    r, sink = _make(plain=True)
    _send(r, *_stream("thinking_commentary", "t", "a", "b", final_text="c", thinking_time=1))
    assert sink.plain() == "" and not r._completed_thinking


def test_replayed_thinking_is_cached_silently():
    r, sink = _make()
    _send(r, *_stream("thinking_commentary", "h", "old ", "thought", thinking_time=2), historical=True)
    assert sink.plain() == ""
    assert dict(r._completed_thinking["h"]) == {"text": "old thought", "thinking_time": 2}


class StatusRegion:
    """Stands in for the live status region: keeps every renderable it is updated with."""

    def __init__(self):
        self.updates = []
        self.stopped = False

    def update(self, renderable):
        self.updates.append(renderable)

    def stop(self):
        self.stopped = True


def test_write_thinking_delta_ignores_empty_text():
    r, _ = _make()
    r._open_thinking_block()
    r._thinking_status = status = StatusRegion()
    try:
        r._write_thinking_delta("")  # changes nothing: no text, no redraw of the status
        assert (r._thinking_line_buf, status.updates) == ("", [])
        r._write_thinking_delta("x")  # shown at once
        assert r._thinking_line_buf == "x" and len(status.updates) == 1
    finally:
        r._stop_thinking_status()
    assert status.stopped
    r._open_thinking_block()  # already open: the text stays
    assert r._thinking_line_buf == "x"
    r._close_thinking_block()
    assert not r._thinking_block_open and r._thinking_line_buf == ""


# ---- thinking history ---------------------------------------------------------------------------

def _with_blocks(*blocks, width=80):
    r, sink = _make(width=width)
    for mid, text, seconds in blocks:
        msg = {"type": "thinking_commentary", "phase": "complete", "message_id": mid, "final_text": text}
        if seconds is not None:
            msg["thinking_time"] = seconds
        r.render_message(msg)
    sink.seek(0)
    sink.truncate()
    return r, sink


@pytest.mark.parametrize("plain", [False, True])
@pytest.mark.parametrize("arg", [None, "", "x"])
def test_history_with_empty_cache(arg, plain):
    r, sink = _make(plain=plain)
    if plain:  # plain output caches no thinking
        _send(r, *_stream("thinking_commentary", "t", "a", thinking_time=1))
    r.render_thinking_history(arg)
    assert sink.plain() == "no thinking blocks cached\n"


def test_history_lists_blocks_in_cache_order():
    r, sink = _with_blocks(("a1", "first\nsecond", 75), ("a2", "x" * 70, None), ("b1", "y" * 71, 12.34))
    r.render_thinking_history()
    assert sink.plain().splitlines() == [
        "Thinking blocks",
        "  a1 (75.0s) first second",
        "  a2 (unknown) " + "x" * 70,
        "  b1 (12.3s) " + "y" * 67 + "...",
    ]


@pytest.mark.parametrize("arg, lines", [
    ("a", ["multiple matches for prefix 'a'", "  a1", "  a2"]),
    ("c", ["thinking block not found: c"]),
    ("A", ["thinking block not found: A"]),
    ("[/x]", ["thinking block not found: [/x]"]),
])
def test_history_lookup_failures(arg, lines):
    r, sink = _with_blocks(("a1", "one", 1), ("a2", "two", 2), ("b1", "three", 3))
    r.render_thinking_history(arg)
    assert sink.plain().splitlines() == lines


@pytest.mark.parametrize("blocks, arg, title, body", [
    ([("a1", "one", 1), ("a2", "two", 2), ("b1", "three", 3)], "b", "Thinking (3.0s) b1", "three"),
    ([("a1", "one", 1), ("a2", "two", 2)], "a2", "Thinking (2.0s) a2", "two"),
    ([("ab", "short", None), ("abc", "long", 1)], "ab", "Thinking ab", "short"),
    ([("m-7", "slow", 75)], "m-7", "Thinking (75.0s) m-7", "slow"),
])
def test_history_shows_one_block_in_a_panel(blocks, arg, title, body):
    r, sink = _with_blocks(*blocks)
    r.render_thinking_history(arg)
    lines = sink.plain().splitlines()
    assert lines[0].startswith("╭") and " " + title + " " in lines[0]
    assert lines[1].startswith("│ - thinking")
    assert lines[2].startswith("│    " + body + " ")


def test_history_panel_keeps_the_end_of_a_long_text():
    text = " ".join("word%d" % i for i in range(60))
    r, sink = _with_blocks(("m", text, 1))
    r.render_thinking_history("m")
    lines = sink.plain().splitlines()
    assert len(lines) == 4
    assert lines[2] == "│    …" + text[-69:] + " │"
    assert r._format_thinking_panel_body(text) == "- thinking\n   …" + text[-69:]


def test_block_completed_twice_keeps_its_place_with_the_latest_text():
    r, sink = _with_blocks(("p", "old", 1), ("q", "other", 2), ("p", "new", 3))
    r.render_thinking_history()
    assert sink.plain().splitlines()[1:] == ["  p (3.0s) new", "  q (2.0s) other"]


def test_history_shows_bracketed_thinking_as_typed():
    r, sink = _with_blocks(("[b]id", "[/magenta] :memo:", 1))
    r.render_thinking_history()
    assert sink.plain().splitlines()[1] == "  [b]id (1.0s) [/magenta] :memo:"
    r.render_thinking_history("[b]")
    assert "[/magenta] :memo:" in sink.plain()
