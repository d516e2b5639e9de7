"""Ask messages: status lines, the plain prompt text, the answers panel and replayed asks."""
import pytest

from kit.render_capture import make_renderer


def _make(plain=False, **kwargs):
    return make_renderer(plain=plain, live_status_enabled=False, **kwargs)


def _ask(**fields):
    return dict({"type": "ask_message"}, **fields)


QUESTIONS = [{"question": "Which market?", "header": "Scope",
              "options": [{"label": "US"}, {"label": ""}, {"other": 1}, {"label": "EU"}]}]


# ---- live asks ----------------------------------------------------------------------------------

@pytest.mark.parametrize("msg, lines", [
    (_ask(status="answered", message_id="m1", answer="US only"), ["✓ answer submitted id=m1", "   US only"]),
    (_ask(status="answered", answer="   "), ["✓ answer submitted"]),
    (_ask(status="answered", message_id="m1", answer=5), ["✓ answer submitted id=m1"]),
    (_ask(status="Answered", message_id="m1"), ["ask_message status=Answered id=m1"]),
    (_ask(message_id="m1"), ["ask_message status=unknown id=m1"]),
    (_ask(status="failed"), ["✗ ask_message failed id=", "   ask_message failed"]),
    (_ask(status="failed", message_id=7, error={"code": 3}), ["✗ ask_message failed id=7", "   {'code': 3}"]),
    (_ask(status="cancelled", message_id="[/x]"), ["ask_message status=cancelled id=[/x]"]),
])
def test_status_lines(msg, lines):
    r, out = _make()
    assert r.render_message(msg) is None
    assert out.lines() == lines


def test_status_line_styles():
    r, out = _make(color_system="standard")
    r._render_ask_message_status(_ask(status="answered", message_id="m1"))
    r._render_ask_message_status(_ask(status="failed", message_id="m2"))
    text = out.text()
    assert "\x1b[32m✓ answer submitted\x1b[0m id=m1" in text
    assert "\x1b[31m✗ ask_message failed\x1b[0m id=m2" in text


@pytest.mark.parametrize("status, lines", [
    ("answered", []),
    ("failed", ["✗ ask_message failed id=m", "   ask_message failed"]),
])
def test_plain_im_status_lines(status, lines):
    r, out = _make(plain=True)
    r._render_ask_message_status(_ask(status=status, message_id="m", answer="a"))
    assert out.lines() == lines


def test_plain_status_lines_drop_what_the_output_encoding_cannot_carry():
    r, out = _make(plain=True, encoding="ascii")
    r._render_ask_message_status(_ask(status="failed", message_id="m", error="caf\u00e9 down"))
    assert out.lines() == [" ask_message failed id=m", "   caf down"]


def test_plain_terminal_profile_shows_the_answered_line():
    r, out = _make(plain=True, profile="terminal")
    r._render_ask_message_status(_ask(status="answered", message_id="m", answer="a"))
    assert out.lines() == ["✓ answer submitted id=m", "   a"]


def test_called_ask_prints_the_prompt_text_in_plain_output_and_returns_the_request():
    questions = [{"question": "Pick one", "options": [{"label": "A"}, {"label": None}, {"label": "B"}]},
                 {"options": [{"nolabel": 1}]},
                 {"question": "[/b] :memo:", "options": "not a list"}]
    r, out = _make(plain=True)
    req = r.render_message(_ask(status="called", message_id="m9", questions=questions))
    assert (req.message_id, req.questions) == ("m9", questions)
    assert out.lines() == ["Need user input.", "message_id=m9", "Q1: Pick one", "Options: A | B",
                           "Q2: Question 2", "Q3: [/b] :memo:"]


def test_called_ask_prints_nothing_in_rich_output():
    r, out = _make()
    req = r.render_message(_ask(status="called", questions=QUESTIONS))
    assert req.message_id == "" and req.questions == QUESTIONS
    r._render_ask_prompt(_ask(status="called", questions=QUESTIONS))
    assert out.plain() == ""


def test_answers_panel_is_shown_once_per_answer_set():
    r, out = _make()
    r._render_ask_answers(message_id="m1", answers={"Which market?": "US", "Budget?": "[b]100[/b]"})
    assert out.lines() == [
        "╭" + " Selected answers ".center(78, "─") + "╮",
        *("│ " + row.ljust(76) + " │" for row in ("id=m1", "Which market?", "  US", "Budget?", "  [b]100[/b]")),
        "╰" + "─" * 78 + "╯",
    ]
    before = out.text()
    r._render_ask_answers(message_id="m1", answers={"Budget?": "[b]100[/b]", "Which market?": "US"})
    assert out.text() == before
    r._render_ask_answers(message_id="m2", answers={"Which market?": "US", "Budget?": "[b]100[/b]"})
    assert out.text().count("Selected answers") == 2
    assert ("m1", '{"answers": {"Budget?": "[b]100[/b]", "Which market?": "US"}, "message_id": "m1"}') \
        in r._rendered_ask_answers


def test_answers_that_are_all_null_record_nothing():
    r, out = _make()
    r._render_ask_answers(message_id="m", answers={"q": None, None: "x"})
    assert out.plain() == "" and not r._rendered_ask_answers
    r._render_ask_answers(message_id="m", answers={"q": "yes", 1: 2})
    assert "│   yes" in out.plain() and "│ 1 " in out.plain()


def test_answers_win_over_a_called_status_and_plain_output_only_records_them():
    r, out = _make(plain=True)
    assert r.render_message(_ask(status="called", message_id="m", questions=QUESTIONS,
                                 answers={"Which market?": "EU"})) is None
    assert out.plain() == ""
    r._render_ask_answers(message_id="m", answers={"Which market?": "EU"})
    assert out.plain() == "" and len(r._rendered_ask_answers) == 1


@pytest.mark.parametrize("kwargs", [
    {"message_id": 1, "answers": {}}, {"message_id": "m", "answers": [("q", "a")]},
])
def test_answers_refuse_wrong_types(kwargs):
    r, _ = _make()
    with pytest.raises(TypeError):
        r._render_ask_answers(**kwargs)


# ---- replayed asks ------------------------------------------------------------------------------

def _replay(r, *messages):
    for msg in messages:
        assert r.render_message(msg, historical=True) is None


def test_replayed_call_then_answers_shows_the_answers_panel_alone():
    r, out = _make()
    _replay(r, _ask(status="called", message_id="m", questions=QUESTIONS),
            _ask(status="answered", message_id="m", answers={"Which market?": "US"}, answer="US"))
    assert out.plain() == ""
    r.flush_pending_historical_asks()
    text = out.plain()
    assert "Selected answers" in text and "answer submitted" not in text and "asked for input" not in text
    r.flush_pending_historical_asks()
    assert out.plain() == text


def test_replayed_call_then_answer_text_shows_the_submitted_line():
    r, out = _make()
    _replay(r, _ask(status="called", message_id="m", questions=QUESTIONS),
            _ask(status=" ANSWERED ", message_id="m", answer="go"))
    r.flush_pending_historical_asks()
    assert out.lines() == ["✓ answer submitted id=m", "   go"]


def test_replayed_call_alone_shows_the_question_panel():
    r, out = _make()
    questions = QUESTIONS + [{"question": "  ", "options": [{"label": "only option"}]},
                             {"question": "Why?"}]
    _replay(r, _ask(status="called", message_id="m", questions=questions))
    r.flush_pending_historical_asks()
    body = [line[2:].rstrip(" │") for line in out.lines()[1:-1]]
    assert "Agent asked for input" in out.lines()[0]
    assert body == ["id=m", "", "Scope: Which market?", "  1. US", "  2. EU", "  1. only option", "", "Why?"]


@pytest.mark.parametrize("second, lines", [
    (_ask(status="  ", message_id="m"), ["✓ answer submitted id=m"]),
    (_ask(status="called", message_id="m"), None),  # becomes a question again
    (_ask(status="FAILED ", message_id="m", error="timeout"), ["✗ ask_message failed id=m", "   timeout"]),
    (_ask(status="error", message_id="m", error="ignored"), ["ask_message status=error id=m"]),
    (_ask(status="answered", message_id="m", answer="   ", error=0), ["✓ answer submitted id=m"]),
])
def test_replayed_status_merges(second, lines):
    r, out = _make()
    _replay(r, _ask(status="answered", message_id="m", questions=QUESTIONS), second)
    r.flush_pending_historical_asks()
    if lines is None:
        assert "Agent asked for input" in out.plain()
    else:
        assert out.lines() == lines


def test_replayed_answers_merge_per_question_and_keep_first_seen_order():
    r, _ = _make()
    _replay(r, _ask(status="called", message_id="a", answers={"q1": "x"}),
            _ask(status="called", message_id="b"),
            _ask(message_id="a", answers={"q1": "y", "q2": None, "q3": 3}))
    states = r._pending_historical_asks
    assert list(states) == ["a", "b"]
    assert dict(states["a"]["answers"]) == {"q1": "y", "q3": "3"}
    assert states["a"]["status"] == "called"


def test_asks_without_id_are_never_merged():
    r, out = _make()
    _replay(r, _ask(status="called", questions=QUESTIONS), _ask(status="failed"))
    assert list(r._pending_historical_asks) == ["_historical_ask_1", "_historical_ask_2"]
    r.flush_pending_historical_asks()
    lines = out.lines()
    assert "id=_historical_ask_1" in lines[1]
    assert lines[-2:] == ["✗ ask_message failed id=_historical_ask_2", "   ask_message failed"]


def test_replayed_answers_with_failure_show_panel_then_failure_lines():
    r, out = _make(plain=True)
    _replay(r, _ask(status="failed", message_id="m", answers={"q": "a"}, error="lost"))
    r.flush_pending_historical_asks()
    assert out.lines() == ["✗ ask_message failed id=m", "   lost"]
    assert len(r._rendered_ask_answers) == 1


def test_replay_shows_answers_again_once_and_reset_drops_held_asks():
    r, out = _make()
    r.render_message(_ask(status="answered", message_id="m", answers={"q": "a"}))
    assert out.plain().count("Selected answers") == 1
    r.begin_historical_replay()
    _replay(r, _ask(status="answered", message_id="m", answers={"q": "a"}))
    r.flush_pending_historical_asks()
    r.render_message(_ask(status="answered", message_id="m", answers={"q": "a"}))
    assert out.plain().count("Selected answers") == 2
    _replay(r, _ask(status="called", message_id="n", questions=QUESTIONS))
    r.reset_turn_state()
    r.flush_pending_historical_asks()
    assert "asked for input" not in out.plain()


def test_plain_output_shows_no_replayed_question():
    r, out = _make(plain=True)
    _replay(r, _ask(status="called", message_id="m", questions=QUESTIONS),
            _ask(status="answered", message_id="n", answer="x"))
    r.flush_pending_historical_asks()
    assert out.plain() == ""


def test_record_refuses_wrong_types():
    r, _ = _make()
    with pytest.raises(TypeError):
        r._record_historical_ask_state(message_id="m", questions=(), answers={}, status="", answer=None,
                                       error=None)
    assert not r._pending_historical_asks
