"""Tool, MCP, skill and sub-agent events: pending entries on the live status and completion lines."""
import pytest

from kit.render_capture import make_renderer


def _make(plain=False, width=80, **kwargs):
    return make_renderer(plain=plain, width=width, live_status_enabled=False, **kwargs)


def _lines(sink):
    return sink.plain().splitlines()


def _pending(r):
    return {k: dict(v) for k, v in dict(r._pending_mcp_tools).items()}


def _entry(name):
    return {"tool_name": name, "sweep_index": 0}


# ---- generic tool events -------------------------------------------------------------------------

@pytest.mark.parametrize("messages, pending, lines", [
    # no name at all: pending as unknown_tool, completed by a likewise nameless completion
    ([{"type": "tool_execution"}], {"tool_unknown_tool": _entry("unknown_tool")}, []),
    ([{"type": "tool_execution"}, {"type": "tool_completed"}], {}, ["🔧 unknown_tool"]),
    # a null child index falls back to the name key
    ([{"type": "tool_execution", "tool": "search", "step_index": 1, "child_index": None}],
     {"tool_search": _entry("search")}, []),
    # position key: the completion's own name is shown, the started entry is removed
    ([{"type": "tool_execution", "tool_name": "a", "step_index": 2, "child_index": 0},
      {"type": "tool_completed", "name": "b", "step_index": 2, "child_index": 0}],
     {}, ["🔧 b"]),
    # a completion without a start prints its line and changes nothing else
    ([{"type": "tool_execution", "tool_name": "keep"}, {"type": "tool_completed", "tool_name": "other"}],
     {"tool_keep": _entry("keep")}, ["🔧 other"]),
    # progress neither adds nor prints
    ([{"type": "tool_progress", "tool_name": "x"}], {}, []),
])
def test_tool_events_pending_and_completion(messages, pending, lines):
    r, sink = _make()
    for msg in messages:
        assert r.render_message(msg) is None
    assert _pending(r) == pending
    assert _lines(sink) == lines


def test_replayed_tool_start_adds_nothing_and_replayed_completion_prints():
    r, sink = _make()
    r.render_message({"type": "tool_execution", "tool_name": "t"}, historical=True)
    assert _pending(r) == {}
    r.render_message({"type": "tool_completed", "tool_name": "t", "result": "ok"}, historical=True)
    assert _lines(sink) == ["🔧 t", "   ok"]


def test_restarted_tool_restarts_its_sweep():
    r, _ = _make()
    r.render_message({"type": "tool_execution", "tool_name": "t"})
    r._pending_mcp_tools["tool_t"]["sweep_index"] = 3
    r.render_message({"type": "tool_execution", "tool_name": "t"})
    assert _pending(r) == {"tool_t": _entry("t")}


@pytest.mark.parametrize("result, preview", [
    ({"output": "", "message": "done"}, "done"),
    ({"output": "", "message": None, "k": "é"}, '{"output": "", "message": null, "k": "é"}'),
    ({"output": {"rows": 2, "ok": True}}, "{'rows': 2, 'ok': True}"),
    (42, "42"),
    (1.0, "1.0"),
    ([], "[]"),
    ("line one\n  line two", "line one line two"),
    (None, None),
    ("   ", None),
])
def test_tool_completion_preview(result, preview):
    r, sink = _make()
    r.render_message({"type": "tool_completed", "tool_name": "t", "result": result})
    expected = ["🔧 t"] + ([] if preview is None else ["   " + preview])
    assert _lines(sink) == expected


def test_tool_events_print_nothing_in_plain_output():
    r, sink = _make(plain=True)
    r.render_message({"type": "tool_execution", "tool_name": "t"})
    r.render_message({"type": "tool_completed", "tool_name": "u", "result": "x"})
    assert _pending(r) == {}
    assert sink.plain() == ""


# ---- MCP, skill and sub-agent events ---------------------------------------------------------------

@pytest.mark.parametrize("msg_type, name_key, label", [
    ("mcp_message", "tool_name", "lookup"),
    ("skill_message", "skill", "Skill(lookup)"),
    ("subagent_message", "subagent_type", "Task(lookup)"),
])
def test_delegated_call_lifecycle(msg_type, name_key, label):
    r, sink = _make()
    r.render_message({"type": msg_type, "message_id": "m1", name_key: "lookup", "status": "called"})
    r.render_message({"type": msg_type, "message_id": "m2", "status": "called"})
    assert _pending(r) == {"m1": _entry(label), "m2": _entry(
        {"mcp_message": "unknown", "skill_message": "Skill(unknown)", "subagent_message": "Task(unknown)"}[msg_type])}
    assert sink.plain() == ""
    r.render_message({"type": msg_type, "message_id": "m1", name_key: "lookup", "status": "completed"})
    r.render_message({"type": msg_type, "message_id": "m2", name_key: "lookup", "status": "error",
                      "error": "boom"})
    assert _pending(r) == {}
    assert _lines(sink) == ["🔧 " + label, "✗ " + label, "   boom"]


@pytest.mark.parametrize("msg_type, adds", [
    ("mcp_message", False), ("skill_message", False), ("subagent_message", True),
])
def test_running_status_starts_only_subagents(msg_type, adds):
    r, sink = _make()
    r.render_message({"type": msg_type, "message_id": "m", "status": "running"})
    assert ("m" in _pending(r)) is adds
    assert sink.plain() == ""


@pytest.mark.parametrize("status", ["Called", "done", None, 1])
def test_other_statuses_do_nothing(status):
    r, sink = _make()
    r.render_message({"type": "mcp_message", "message_id": "m", "status": status})
    assert _pending(r) == {} and sink.plain() == ""


def test_delegated_calls_leave_no_trace_in_plain_output():
    r, sink = _make(plain=True)
    for t in ("mcp_message", "skill_message", "subagent_message"):
        r.render_message({"type": t, "message_id": "m", "status": "called"})
        r.render_message({"type": t, "message_id": "n", "status": "failed", "error": "x"})
    assert _pending(r) == {} and sink.plain() == ""


def test_replayed_call_adds_nothing_and_replayed_finish_prints():
    r, sink = _make()
    r.render_message({"type": "mcp_message", "message_id": "m", "tool_name": "t", "status": "called"},
                     historical=True)
    assert _pending(r) == {}
    r.render_message({"type": "mcp_message", "message_id": "m", "tool_name": "t", "status": "failed"},
                     historical=True)
    assert _lines(sink) == ["✗ t"]


@pytest.mark.parametrize("handler", ["_handle_mcp_message", "_handle_skill_message",
                                     "_handle_subagent_message"])
@pytest.mark.parametrize("historical, adds", [(1, False), ("yes", False), (None, True), (0, True),
                                              ("", True), ([], True)])
def test_historical_flag_is_a_truth_value(handler, historical, adds):
    r, _ = _make()
    getattr(r, handler)({"message_id": "m", "status": "called"}, historical=historical)
    assert ("m" in _pending(r)) is adds


def test_repeated_call_keeps_one_entry_and_restarts_its_sweep():
    r, _ = _make()
    r.render_message({"type": "mcp_message", "message_id": "m", "tool_name": "t", "status": "called"})
    r._pending_mcp_tools["m"]["sweep_index"] = 5
    r.render_message({"type": "mcp_message", "message_id": "m", "tool_name": "t", "status": "called"})
    assert _pending(r) == {"m": _entry("t")}


@pytest.mark.parametrize("msg, preview", [
    # MCP: output preferred, else the whole result as JSON, else the printed form
    ({"type": "mcp_message", "result": {"output": "rows=3"}}, "rows=3"),
    ({"type": "mcp_message", "result": {"output": "", "n": 1}}, '{"output": "", "n": 1}'),
    ({"type": "mcp_message", "result": ["a", 1]}, "['a', 1]"),
    ({"type": "mcp_message", "result": 0}, "0"),
    ({"type": "mcp_message", "result": ""}, None),
    ({"type": "mcp_message", "result": " \n "}, None),
    # an empty error falls through; a set error wins over the result and the line stays blue
    ({"type": "mcp_message", "error": "", "result": "r"}, "r"),
    ({"type": "mcp_message", "error": None, "result": "r"}, "r"),
    ({"type": "mcp_message", "error": {"code": 7}, "result": "r"}, "{'code': 7}"),
    # skill: the args inside metadata; anything else gives no preview
    ({"type": "skill_message", "metadata": {"args": "--fast"}}, "--fast"),
    ({"type": "skill_message", "metadata": {"args": {"k": 1}}}, "{'k': 1}"),
    ({"type": "skill_message"}, None),
    ({"type": "skill_message", "metadata": "not an object"}, None),
    ({"type": "skill_message", "metadata": ["args"]}, None),
    ({"type": "skill_message", "metadata": 5}, None),
    # sub-agent: the result's printed form, else the description
    ({"type": "subagent_message", "result": None, "description": "find rivals"}, "find rivals"),
    ({"type": "subagent_message", "result": "", "description": "find rivals"}, None),
    ({"type": "subagent_message", "result": {"ok": True}}, "{'ok': True}"),
])
def test_delegated_completion_preview(msg, preview):
    r, sink = _make()
    r.render_message(dict(msg, message_id="m", status="completed", tool_name="n", skill="n", subagent_type="n"))
    out = _lines(sink)
    assert out[0].startswith("🔧 ")
    assert out[1:] == ([] if preview is None else ["   " + preview])


def test_long_preview_keeps_its_end_on_one_row():
    r, sink = _make(width=80)
    text = "start " + "x" * 200 + " END"
    r.render_message({"type": "mcp_message", "message_id": "m", "tool_name": "t", "status": "completed",
                      "result": text})
    row = _lines(sink)[1]
    assert row == "   …" + text[-57:]


@pytest.mark.parametrize("args", [(1, "completed", ""), ("t", None, ""), ("t", "completed", b"x")])
def test_completed_line_refuses_non_text_arguments(args):
    r, sink = _make()
    with pytest.raises(TypeError):
        r._render_mcp_completed_line(*args)
    assert sink.plain() == ""


def test_completed_line_styles():
    r, sink = make_renderer(color_system="standard", live_status_enabled=False)
    r._render_mcp_completed_line("ok", "completed", "")
    r._render_mcp_completed_line("bad", "failed", "why")
    out = sink.text()
    for style in ("\x1b[34m", "\x1b[31m", "\x1b[2m"):  # runs of one style read as one
        out = out.replace("\x1b[0m" + style, "")
    assert "\x1b[34m🔧 ok\x1b[0m" in out
    assert "\x1b[31m✗ bad\x1b[0m" in out
    assert "\x1b[2m   why\x1b[0m" in out


@pytest.mark.parametrize("text", ["[/x] closes nothing", "[b]not bold[/b]", ":memo: [true, null]", "ends\\"])
def test_service_text_in_tool_lines_shows_as_typed(text):
    r, sink = _make()
    r.render_message({"type": "tool_completed", "tool_name": text, "result": text})
    r.render_message({"type": "skill_message", "message_id": "s", "skill": text, "status": "failed",
                      "error": text})
    assert _lines(sink) == ["🔧 " + text, "   " + text, "✗ Skill(" + text + ")", "   " + text]


def test_control_characters_in_tool_text_do_not_reach_the_terminal():
    r, sink = _make(color_system=None)
    r.render_message({"type": "mcp_message", "message_id": "m", "tool_name": "t\x1b[2J\x07x",
                      "status": "completed", "result": "a\x1b]0;title\x07b\x00c"})
    out = sink.text()
    assert "\x1b" not in out and "\x07" not in out and "\x00" not in out
    assert out.splitlines()[0].startswith("🔧 t")
