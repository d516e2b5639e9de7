"""Message dispatch: type normalisation, the end-of-turn branches, held answers and every
display the dispatch prints itself, in both outputs."""
import math

import pytest

from cli import renderer as rmod
from kit.render_capture import make_renderer


def _make(**kwargs):
    kwargs.setdefault("live_status_enabled", False)  # no animation thread unless a test wants one
    return make_renderer(**kwargs)


@pytest.mark.parametrize("raw, expected", [
    (None, "_unknown"), ("", "_unknown"), (False, "_unknown"), (0, "_unknown"),
    (7, "7"), (1.5, "1.5"), ("ask_user_input", "ask_message"), ("askuserinput", "ask_message"),
    ("ask_message", "ask_message"), ("collect_plan", "collection_plan"),
    ("collect-plan", "collection_plan"), ("Complete", "Complete"), ("agent_message", "agent_message"),
])
def test_normalize_message_type(raw, expected):
    assert rmod._normalize_message_type(raw) == expected


@pytest.mark.parametrize("msg, title, body", [
    ({"x": 1}, "message:_unknown", '{"x": 1}'),
    ({"type": None}, "message:_unknown", '{"type": null}'),
    ({"type": 7, "a": "é"}, "message:7", '{"type": 7, "a": "é"}'),
    ({"type": "Complete"}, "message:Complete", '{"type": "Complete"}'),
    ({"type": "_raw", "raw": b"\xffok"}, "message:_raw", '{"type": "_raw", "raw": "\ufffdok"}'),
    ({"type": "new_kind", "v": [1, "[/x]"], "n": math.inf}, "message:new_kind",
     '{"type": "new_kind", "v": [1, "[/x]"], "n": Infinity}'),
])
def test_fallback_panel(msg, title, body):
    r, out = _make(width=100)
    assert r.render_message(msg) is None
    lines = out.lines()
    assert len(lines) == 3 and title in lines[0] and lines[0].startswith("╭")
    assert lines[1].strip("│ ") == body
    p, pout = _make(plain=True)
    p.render_message(msg)
    assert pout.text() == ""


def test_message_must_be_a_dict():
    r, out = _make()
    for bad in ([("type", "complete")], "complete", None):
        with pytest.raises(TypeError):
            r.render_message(bad)
    assert out.text() == ""


@pytest.mark.parametrize("extra, line", [
    ({}, "✓ complete"),
    ({"credits": None}, "✓ complete"),
    ({"credits": 0}, "✓ complete credits=0"),
    ({"credits": 1.0}, "✓ complete credits=1.0"),
    ({"credits": math.nan}, "✓ complete credits=nan"),
    ({"credits": "[b]"}, "✓ complete credits=[b]"),
])
def test_complete_line(extra, line):
    r, out = _make()
    assert r.render_message({"type": "complete", **extra}) is None
    assert out.lines() == [line]
    assert out.text().startswith("\x1b[1;32m✓ complete\x1b[0m")


def test_plain_im_holds_only_the_last_answer_until_complete():
    r, out = _make(plain=True)
    r.render_message({"type": "agent_message", "agent_message": "first"})
    r.render_message({"type": "agent_message", "message": "second ✓"})
    assert out.text() == "" and r._deferred_im_agent_message == "second ✓"
    r.render_message({"type": "complete", "credits": 3})
    assert out.text() == "second ✓\n"
    r.flush_deferred_output()  # the one-shot driver's own call prints nothing more
    assert out.text() == "second ✓\n"


@pytest.mark.parametrize("end", [
    {"type": "turn_state", "state": "idle"},
    {"type": "turn_state", "state": "IDLE"},
    {"type": "terminated", "message": "stopped"},
    {"type": "_connection_error", "error_message": "connection lost"},
])
def test_held_answer_is_shown_whenever_the_turn_ends(end):
    r, out = _make(plain=True)
    r.render_message({"type": "agent_message", "agent_message": "the answer"})
    r.render_message(end)
    assert out.text() == "the answer\n"
    assert r._deferred_im_agent_message is None


@pytest.mark.parametrize("other", [
    {"type": "turn_state", "state": " idle"},
    {"type": "turn_state"},
    {"type": "turn_state", "state": "running"},
    {"type": "interrupted"},
])
def test_held_answer_waits_when_the_turn_goes_on(other):
    r, out = _make(plain=True)
    r.render_message({"type": "agent_message", "agent_message": "the answer"})
    r.render_message(other)
    assert out.text() == ""
    assert r._deferred_im_agent_message == "the answer"


def test_answers_in_each_output():
    r, out = _make()
    r.render_message({"type": "agent_message", "agent_message": "", "message": "**bold** text"})
    assert out.lines() == ["bold text"]
    assert "\x1b[1m" in out.text()  # rendered as Markdown

    t, tout = _make(plain=True, profile="terminal", encoding="ascii")
    t.render_message({"type": "agent_message", "agent_message": "✓ done **raw**"})
    assert tout.text() == " done **raw**\n"  # printed at once, as text, filtered for the encoding

    p, pout = _make(plain=True)
    p.render_message({"type": "agent_message", "agent_message": {"rows": 2, "ok": True}})
    assert pout.text() == "{'rows': 2, 'ok': True}\n"  # an object answer is never held back
    assert p._deferred_im_agent_message is None


def test_answer_holding_only_an_echoed_session_block_shows_and_replaces_nothing():
    block = "Orvelo Relay CLI\nendpoint: e\nuser_id: u\nthread_id: t"
    r, out = _make(plain=True)
    r.render_message({"type": "agent_message", "agent_message": "kept"})
    r.render_message({"type": "agent_message", "agent_message": block})
    assert r._deferred_im_agent_message == "kept"
    rich, rout = _make()
    rich.render_message({"type": "agent_message", "agent_message": block})
    assert rout.text() == ""


SERVICE_TEXTS = ["[/x]", "[b]bold", "[true, null]", ":memo: note", "ends with \\"]


@pytest.mark.parametrize("text", SERVICE_TEXTS)
def test_service_text_shows_as_typed(text):
    r, out = _make(width=120)
    r.render_message({"type": "user_message", "message": text})
    r.render_message({"type": "step_started", "step_index": text, "title": text})
    r.render_message({"type": "terminated", "message": text})
    r.render_message({"type": "recommended_questions", "questions": [text]})
    r.render_message({"type": "resume_complete", "line_count": text})
    r.render_message({"type": "error_update", "error_message": text, "error_code": text})
    lines = out.lines()
    assert lines[:5] == [f"You: {text}", f"step {text} step_started: {text}", f"terminated: {text}",
                         "Recommended questions", f"  1. {text}"]
    assert lines[5] == f"resume complete lines={text}"
    assert [line.strip("│ ") for line in lines[7:10]] == ["Error", f"code={text}", text]

    p, pout = _make(plain=True, profile="terminal")
    p.render_message({"type": "agent_message", "agent_message": text})
    assert pout.text() == text + "\n"


def test_rich_markdown_answer_with_markup_like_text_does_not_fail():
    r, out = _make()
    r.render_message({"type": "agent_message", "agent_message": "[/x] and [b] and :memo:"})
    assert out.lines() == ["[/x] and [b] and :memo:"]


@pytest.mark.parametrize("plain", [True, False])
def test_control_sequences_never_reach_the_terminal(plain):
    hostile = "a\x1b]0;pwned\x07b\x1b[2Jc\x07d\x08e\tf"
    r, out = _make(plain=plain, profile="terminal")
    r.render_message({"type": "agent_message", "agent_message": hostile})
    r.render_message({"type": "user_message", "message": hostile})
    r.render_message({"type": "step_started", "title": hostile})
    r.render_message({"type": "weird", "v": hostile})
    text = out.text()
    for bad in ("\x1b]", "\x1b[2J", "\x07", "\x08"):
        assert bad not in text
    assert "abcde" in out.plain().replace("\t", "").replace(" ", "")


BIDI_CONTROLS = "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"


def test_bidirectional_controls_leave_labels_titles_and_errors():
    """They could make a name read as another one."""
    r, out = _make(width=200)
    r.render_message({"type": "step_started", "step_index": 1, "title": "Open invoice\u202etxt.exe"})
    r.render_message({"type": "error_update", "error_message": "bad\u2066 file\u2069 name", "error_code": 1})
    r.render_message({"type": "new\u202dkind", "v": "x\u2067y"})
    r.render_message({"type": "interrupted", "message": "stopped\u202a here"})
    assert not set(BIDI_CONTROLS) & set(out.text())
    assert "Open invoicetxt.exe" in out.plain() and "bad file name" in out.plain()
    assert "message:newkind" in out.plain() and "stopped here" in out.plain()


@pytest.mark.parametrize("plain", [True, False])
def test_answer_prose_keeps_bidirectional_controls(plain):
    r, out = _make(plain=plain, profile="terminal", width=200)
    answer = "Total \u202bשלום 42\u202c and \u2067RTL\u2069 done"
    r.render_message({"type": "agent_message", "agent_message": answer})
    assert out.lines() == [answer]


@pytest.mark.parametrize("msg, shown", [
    ({"type": "agent_thinking", "step_index": 0, "message": "Reading"}, "step 0 Reading"),
    ({"type": "agent_thinking", "step_index": 3, "message": "Reading data"}, "step 3 Reading data"),
    ({"type": "agent_thinking", "step_index": None, "message": "plan"}, "plan"),
    ({"type": "agent_thinking"}, "thinking..."),
    ({"type": "agent_thinking", "message": ""}, "thinking..."),
])
def test_agent_thinking_text_and_single_static_notice(msg, shown):
    r, out = _make()
    r._thinking_sweep_index = 5
    r.render_message(msg)
    assert r._thinking_plain_text == shown and r._thinking_sweep_index == 0
    assert r._agent_thinking_active and r._static_thinking_notice_visible
    r.render_message(msg)
    assert out.lines() == [f"✨ {shown}"]  # one notice until the status is stopped
    r._stop_thinking_status()
    assert not r._agent_thinking_active and not r._static_thinking_notice_visible
    r.render_message(msg)
    assert out.lines() == [f"✨ {shown}"] * 2


@pytest.mark.parametrize("plain, historical", [(True, False), (False, True)])
def test_agent_thinking_ignored_in_plain_output_and_replay(plain, historical):
    r, out = _make(plain=plain)
    r.render_message({"type": "agent_thinking", "message": "x"}, historical=historical)
    assert out.text() == "" and not r._agent_thinking_active
    assert r._thinking_plain_text == "thinking..."


@pytest.mark.parametrize("msg_type, stays_active", [
    ("metadata", True), ("config", False), ("topic_message", False), ("turn_state", False),
    ("agent_thinking", True),
])
def test_thinking_flag_and_block_around_session_messages(msg_type, stays_active):
    r, out = _make()
    r.render_message({"type": "agent_thinking", "message": "x"})
    r._thinking_block_open = True
    r.render_message({"type": msg_type})
    assert r._agent_thinking_active is stays_active
    if msg_type in ("metadata", "config", "topic_message", "agent_thinking"):
        assert r._thinking_block_open  # metadata-like types never close the block
    assert out.lines() == ["✨ x"]


def test_other_types_close_an_open_thinking_block():
    r, _ = _make()
    r._thinking_block_open = True
    r.render_message({"type": "step_started", "title": "t"})
    assert r._thinking_block_open is False


@pytest.mark.parametrize("msg, line", [
    ({"type": "step_started", "step_index": 2, "title": "Load", "description": "d"}, "step 2 step_started: Load"),
    ({"type": "step_discovered", "step_index": 0, "description": "Found"}, "step 0 step_discovered: Found"),
    ({"type": "step_completed"}, "step ? step_completed: "),
    ({"type": "step_progress", "step_index": None, "title": ""}, "step None step_progress: "),
])
def test_step_lines(msg, line):
    r, out = _make()
    r.render_message(msg)
    assert out.plain().splitlines() == [line]
    assert out.text().startswith("\x1b[36mstep ")
    p, pout = _make(plain=True)
    p.render_message(msg)
    assert pout.text() == ""


@pytest.mark.parametrize("msg_type", ["interrupted", "terminated"])
def test_interruption_lines(msg_type):
    r, out = _make()
    r.render_message({"type": msg_type, "message": "by user"})
    assert out.lines() == [f"{msg_type}: by user"]
    assert out.text().startswith(f"\x1b[33m{msg_type}:\x1b[0m by user")
    n, nout = _make(no_color=True)
    n.render_message({"type": msg_type, "message": 5})
    assert nout.text() == f"{msg_type}: 5\n"
    p, pout = _make(plain=True)
    p.render_message({"type": msg_type})
    assert pout.text() == ""


def test_recommended_questions():
    r, out = _make()
    r.render_message({"type": "recommended_questions", "questions": []})
    r.render_message({"type": "recommended_questions"})
    assert out.text() == ""
    r.render_message({"type": "recommended_questions", "questions": ["How?", {"q": 1}, 7]})
    assert out.lines() == ["Recommended questions", "  1. How?", "  2. {'q': 1}", "  3. 7"]
    p, pout = _make(plain=True)
    p.render_message({"type": "recommended_questions", "questions": ["How?"]})
    assert pout.text() == ""


@pytest.mark.parametrize("questions, shown", [
    ("Why [b]?", "  1. Why [b]?"), (7, "  1. 7"), (math.inf, "  1. inf"), (True, "  1. True"),
    ({"q": "x"}, "  1. {'q': 'x'}"),
])
def test_recommended_questions_that_are_not_a_list_show_as_one(questions, shown):
    r, out = _make()
    assert r.render_message({"type": "recommended_questions", "questions": questions}) is None
    assert out.lines() == ["Recommended questions", shown]


@pytest.mark.parametrize("msg, body", [
    ({"type": "error_update"}, ["Error", "code=None", "Unknown error"]),
    ({"type": "error_update", "error_message": "", "ui_message": "Try later", "error_code": 503},
     ["Error", "code=503", "Try later"]),
])
def test_error_update(msg, body):
    r, out = _make()
    r.render_message(msg)
    lines = out.lines()
    assert lines[0].startswith("╭") and [line.strip("│ ") for line in lines[1:4]] == body
    assert "\x1b[1;31mError" in out.text()
    n, nout = _make(encoding="cp1252")
    n.render_message(msg)
    assert nout.text().splitlines() == body
    p, pout = _make(plain=True)
    p.render_message(msg)
    assert pout.text() == ""


@pytest.mark.parametrize("extra, line", [
    ({}, "resume complete lines=?"), ({"line_count": None}, "resume complete lines=None"),
    ({"line_count": 12}, "resume complete lines=12"),
])
def test_resume_complete(extra, line):
    r, out = _make()
    r.render_message({"type": "resume_complete", **extra})
    assert out.lines() == [line]
    p, pout = _make(plain=True)
    p.render_message({"type": "resume_complete", **extra})
    assert pout.text() == ""


QUESTIONS = [{"question": "Which shop?", "options": [{"label": "A"}], "header": "Shop"}]


@pytest.mark.parametrize("plain", [True, False])
@pytest.mark.parametrize("msg_type", ["ask_message", "ask_user_input", "askuserinput"])
def test_live_called_ask_returns_a_request(plain, msg_type):
    r, _ = _make(plain=plain)
    msg = {"type": msg_type, "status": "called", "message_id": 42, "questions": QUESTIONS}
    req = r.render_message(msg)
    assert req == rmod.AskPromptRequest(message_id="42", questions=QUESTIONS)
    assert req.questions is not QUESTIONS


@pytest.mark.parametrize("msg, historical", [
    ({"status": "Called", "message_id": "m", "questions": QUESTIONS}, False),
    ({"status": "called", "message_id": "m", "questions": QUESTIONS, "answers": {"Which shop?": "A"}}, False),
    ({"status": "answered", "message_id": "m", "questions": QUESTIONS}, False),
    ({"status": "called", "message_id": "m", "questions": QUESTIONS}, True),
])
def test_asks_that_return_no_request(msg, historical):
    r, _ = _make()
    assert r.render_message({"type": "ask_message", **msg}, historical=historical) is None


@pytest.mark.parametrize("extra, message_id", [({}, ""), ({"message_id": None}, "None")])
def test_ask_request_message_id_text_form(extra, message_id):
    r, _ = _make()
    req = r.render_message({"type": "ask_message", "status": "called", **extra})
    assert req == rmod.AskPromptRequest(message_id=message_id, questions=[])


@pytest.mark.parametrize("plain", [True, False])
@pytest.mark.parametrize("questions", [5, True, "abc", {"question": "q"}])
@pytest.mark.parametrize("historical", [False, True])
def test_ask_questions_that_are_not_a_list_count_as_none(plain, questions, historical):
    r, _ = _make(plain=plain)
    msg = {"type": "ask_message", "status": "called", "message_id": "m", "questions": questions}
    req = r.render_message(msg, historical=historical)
    assert req == (None if historical else rmod.AskPromptRequest(message_id="m", questions=[]))


@pytest.mark.parametrize("plain", [True, False])
def test_session_only_types_show_nothing(plain):
    r, out = _make(plain=plain)
    for msg_type in ("metadata", "config", "topic_message", "turn_state"):
        assert r.render_message({"type": msg_type, "message": "x"}) is None
    assert out.text() == ""


@pytest.mark.parametrize("msg_type, msg, expected", [
    ("thinking_commentary", {}, True), ("commentary", {}, True), ("child_step_commentary", {}, True),
    ("inter_child_text", {}, True), ("agent_thinking", {}, True), ("step_discovered", {}, True),
    ("step_started", {}, True), ("step_progress", {}, True), ("tool_execution", {}, True),
    ("tool_progress", {}, True), ("tool_completed", {}, False), ("step_completed", {}, False),
    ("mcp_message", {"status": "called"}, True), ("skill_message", {"status": "running"}, True),
    ("subagent_message", {"status": "Running"}, False), ("mcp_message", {}, False),
    ("mcp_message", {"status": "completed"}, False), ("agent_message", {}, False),
])
def test_should_start_live_status(msg_type, msg, expected):
    r, _ = _make()
    assert r._should_start_live_status(msg_type, msg) is expected


@pytest.mark.parametrize("msg_type, msg, expected", [
    ("ask_message", {}, False), ("metadata", {}, False), ("config", {}, False),
    ("topic_message", {}, False), ("thinking_commentary", {}, False), ("commentary", {}, False),
    ("child_step_commentary", {}, False), ("inter_child_text", {}, False), ("agent_thinking", {}, False),
    ("user_message", {"message": "  "}, False), ("user_message", {"user_query": "hi"}, True),
    ("agent_message", {"agent_message": {"a": 1}}, True), ("agent_message", {"message": "ok"}, True),
    ("agent_message", {"agent_message": "Orvelo Relay CLI\nendpoint: e\nuser_id: u\nthread_id: t"}, False),
    ("agent_message", {}, False), ("tool_completed", {}, True), ("complete", {}, True),
])
def test_should_flush_historical_asks_before(msg_type, msg, expected):
    r, _ = _make()
    assert r._should_flush_historical_asks_before(msg_type, msg) is expected


def test_lone_surrogates_from_json_never_break_rendering():
    lone = "half \ud83d emoji"
    r, out = _make(width=100)
    r.render_message({"type": "\ud83d", "v": lone})
    r.render_message({"type": "step_started", "title": lone})
    assert "message:\ud83d" in out.lines()[0]
    p, pout = _make(plain=True, profile="terminal")
    p.render_message({"type": "agent_message", "agent_message": lone})
    assert pout.text() == "half  emoji\n"
    assert p._should_flush_historical_asks_before("\ud83d", {}) is True



@pytest.mark.parametrize("text", [
    "données été", "字" * 100 + " wide", "x" * 300, "two\nlines\n\nthree", "[bold]x[/bold] :memo: trailing\\",
    "  spaced  ", "emoji 🧠 ok", "tab\there", "carriage\rreturn", "bell\x07form\x0cfeed",
])
@pytest.mark.parametrize("console_kind", [
    dict(plain=True),
    dict(plain=False),
    dict(plain=False, style="bold red"),  # rich styles the whole line, its end included
])
def test_verbatim_lines_print_exactly_as_rich_prints_the_text(text, console_kind):
    """Lines rich would leave untouched skip its Text on the way out; the bytes must be the same."""
    from kit.render_capture import make_console

    console, out = make_console(**console_kind)
    r = rmod.StreamRenderer(console, plain_output=True, render_profile=rmod.RENDER_PROFILE_TERMINAL)
    r.render_message({"type": "agent_message", "message": text})
    console, expected = make_console(**console_kind)
    console.print(text.strip(), markup=False, emoji=False, highlight=False, soft_wrap=True)
    assert out.text() == expected.getvalue()
