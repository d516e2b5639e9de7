"""Interactive UI state and text, free of any terminal: thread labels, the toolbar, slash-command
rows, the question-form navigator and the session-picker navigator with its ages and rows."""
import dataclasses
import datetime as dt

import pytest

hd = pytest.importorskip("cli.helm_desk")


def ask_request(message_id, questions):
    from cli.renderer import AskPromptRequest

    return AskPromptRequest(message_id, list(questions))


def q(text, *labels):
    return {"question": text, "options": [{"label": label} for label in labels]}


@pytest.fixture
def frozen_clock(monkeypatch):
    """The host clock stands still, so an age at the edge of a unit cannot tick over while a
    busy machine runs the test."""
    fixed = dt.datetime.now(dt.timezone.utc)

    class FrozenDateTime(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return fixed.astimezone(tz) if tz is not None else fixed.astimezone().replace(tzinfo=None)

    monkeypatch.setattr(dt, "datetime", FrozenDateTime)


def stamp(seconds_ago, suffix="+00:00"):
    moment = dt.datetime.now(dt.timezone.utc) - dt.timedelta(seconds=seconds_ago)
    return moment.replace(tzinfo=None).isoformat() + suffix


# ---------------------------------------------------------------- prompt line texts


@pytest.mark.parametrize(
    "thread_id, hide, label",
    [
        ("abcdefghijkl", False, "abcdefghijkl"),
        ("abcdefghijklm", False, "abcdefgh...jklm"),
        ("123e4567-e89b-12d3-a456-426614174000", False, "123e4567...4000"),
        ("ééééééééééééé", False, "éééééééé...éééé"),  # characters, not bytes
        (None, False, "(awaiting metadata)"),
        ("", False, "(awaiting metadata)"),
        (None, True, "(hidden)"),
        ("abc", True, "(hidden)"),
    ],
)
def test_short_thread_label(thread_id, hide, label):
    assert hd._short_thread_label(thread_id, hide_session_details=hide) == label


@pytest.mark.parametrize(
    "language, thread_id, count, hide, text",
    [
        (None, None, 0, False,
         "language - | thread (awaiting metadata) | type / for commands | /new fresh session"),
        ("", "t-1", 0, False, "language - | thread t-1 | type / for commands | /new fresh session"),
        ("zh", "t-1", 1, False,
         "language zh | thread t-1 | attachments 1 queued | type / for commands | /new fresh session"),
        ("en", "t-1", 2, True,
         "language en | thread (hidden) | attachments 2 queued | type / for commands | /new fresh session"),
    ],
)
def test_toolbar_text(language, thread_id, count, hide, text):
    state = hd.InteractivePromptState(language, thread_id, count, hide)
    assert hd._build_interactive_toolbar(state) == text
    assert hd._build_prompt_toolbar_formatted(state) == [("class:bottom-toolbar", text)]


def test_toolbar_shows_no_bidirectional_controls():
    state = hd.InteractivePromptState("e\u2066n\u2069", "t-\u202e1", 0, False)
    assert hd._build_prompt_toolbar_formatted(state) == [
        ("class:bottom-toolbar", "language en | thread t-1 | type / for commands | /new fresh session")]


def test_prompt_state_record_defaults_and_mutability():
    state = hd.InteractivePromptState(language="en", thread_id=None, pending_attachment_count=0)
    assert state.hide_session_details is False
    state.pending_attachment_count = 3
    assert state == hd.InteractivePromptState("en", None, 3, False)


def test_formatted_texts_and_placeholder():
    assert hd._build_interactive_placeholder() == "Ask Orvelo anything or type / for commands"
    assert hd._build_prompt_message() == [("class:prompt", "> ")]
    assert hd._build_prompt_placeholder_formatted() == [
        ("class:placeholder", "Ask Orvelo anything or type / for commands")
    ]
    # every call gives a new list
    assert hd._build_prompt_message() is not hd._build_prompt_message()


def test_slash_command_table():
    specs = hd._build_slash_command_specs()
    assert [(s.insert_text, s.display_text, s.description) for s in specs] == [
        ("/help", "/help", "show available commands"),
        ("/new", "/new", "open a fresh session"),
        ("/resume ", "/resume <thread_id>", "resume a specific thread"),
        ("/thread", "/thread", "show current thread id"),
        ("/attach ", "/attach <path>", "queue a local attachment"),
        ("/attachments", "/attachments", "list queued attachments"),
        ("/detach ", "/detach <index|all>", "remove queued attachments"),
        ("/clear", "/clear", "clear terminal output"),
        ("/interrupt", "/interrupt", "interrupt the running turn"),
        ("/upgrade", "/upgrade", "upgrade the CLI"),
        ("/thinking", "/thinking", "list cached thinking blocks"),
        ("/exit", "/exit", "exit the shell"),
    ]
    with pytest.raises(dataclasses.FrozenInstanceError):
        specs[0].insert_text = "/x"
    assert specs[0] == hd.SlashCommandSpec("/help", "/help", "show available commands")
    assert hd._build_slash_command_specs() is not specs


def test_shell_input_doc_text():
    assert hd.InteractiveShellInput.__doc__ == (
        "TTY-aware prompt that falls back to built-in input() when unavailable."
    )


# ---------------------------------------------------------------- question form model


def test_navigator_reads_questions_and_renders_the_documented_example():
    nav = hd.AskPromptNavigator(
        ask_request("m1", [q("Pick one", "A", "B"), q("Second", "C")]),
        default_freeform_answer="later",
    )
    assert nav.message_id == "m1" and nav.current_index == 0 and nav.custom_mode is False
    assert nav.current is nav.questions[0]
    assert nav.render_fragments() == [
        ("class:ask-title", "Need input · m1\n"),
        ("class:ask-hint", "Use ↑↓ to choose • ←→ to switch • Enter to confirm • Tab custom answer\n\n"),
        ("class:ask-tab-current", " ● Q1 "),
        ("class:ask-tab", " ○ Q2 "),
        ("", "\n\n"),
        ("class:ask-question", "Pick one\n"),
        ("class:ask-option-selected", " ❯ ◉ A\n"),
        ("class:ask-option", "   ○ B\n"),
        ("", "\n"),
        ("class:ask-hint", "Tab to type a custom answer for this question\n"),
    ]


@pytest.mark.parametrize(
    "question, text, labels",
    [
        ({"question": "Q", "options": [{"label": "a"}, {}, {"label": ""}, {"label": 2}, {"label": None}]},
         "Q", ["a", "2"]),
        ({"question": 0, "options": None}, "", []),
        ({"question": None}, "", []),
        ({"question": 7, "options": [{"label": False}]}, "7", []),
        ({"header": "ignored", "question": "Why?", "options": []}, "Why?", []),
    ],
)
def test_question_state_reading(question, text, labels):
    nav = hd.AskPromptNavigator(ask_request("m", [question]), default_freeform_answer="later")
    state = nav.questions[0]
    assert (state.question_text, state.labels) == (text, labels)
    assert (state.selected_index, state.custom_text, state.use_custom_text, state.answered) == (0, "", False, False)
    # a question left without choices is free-form and opens in custom mode
    assert nav.custom_mode is (labels == [])


def test_free_form_first_question_renders_custom_line():
    nav = hd.AskPromptNavigator(ask_request("", [q("Name?")]), default_freeform_answer="later")
    frags = nav.render_fragments()
    assert frags[0] == ("class:ask-title", "Need input · \n")
    assert frags[2:] == [
        ("class:ask-tab-current", " ● Q1 "),
        ("", "\n\n"),
        ("class:ask-question", "Name?\n"),
        ("class:ask-hint", " Free-form answer required\n"),
        ("", "\n"),
        ("class:ask-custom-label", "Custom answer: "),
        ("class:ask-custom-text", ""),
        ("class:ask-custom-cursor", "▌"),
        ("", "\n"),
    ]


def test_navigator_wraps_questions_and_options():
    nav = hd.AskPromptNavigator(
        ask_request("m", [q("1", "a", "b", "c"), q("2", "x"), q("3")]), default_freeform_answer="d"
    )
    nav.move_question(-1)
    assert nav.current_index == 2 and nav.custom_mode is True  # free-form third question
    nav.move_question(1)
    assert nav.current_index == 0 and nav.custom_mode is False
    nav.move_option(-1)
    assert nav.current.selected_index == 2
    nav.move_option(1)
    assert nav.current.selected_index == 0
    nav.toggle_custom_mode()
    nav.move_option(1)  # ignored while typing
    assert nav.current.selected_index == 0


def test_typed_answer_on_choice_question_round_trip():
    nav = hd.AskPromptNavigator(ask_request("m", [q("Pick", "A", "B"), q("Other", "C")]),
                                default_freeform_answer="later")
    nav.toggle_custom_mode()
    nav.append_custom_text("abc")
    assert nav.accept_current() is None
    assert nav.current_index == 1 and nav.custom_mode is False
    nav.move_question(-1)  # back: typed answer restores custom mode
    assert nav.custom_mode is True and nav.current.custom_text == "abc"
    # Escape leaves custom mode but keeps the recorded typed answer
    nav.cancel_custom_mode()
    assert nav.custom_mode is False and nav.current.use_custom_text is True
    nav.move_question(1)
    nav.move_question(-1)
    assert nav.custom_mode is True
    nav.cancel_custom_mode()
    # Enter right after Escape records the highlighted choice
    assert nav.accept_current() is None
    assert nav.answers() == {"Pick": "A", "Other": "C"}


def test_toggle_off_keeps_text_but_records_choice():
    nav = hd.AskPromptNavigator(ask_request("m", [q("Pick", "A", "B")]), default_freeform_answer="later")
    nav.move_option(1)
    nav.toggle_custom_mode()
    nav.append_custom_text("abc")
    nav.toggle_custom_mode()
    assert (nav.custom_mode, nav.current.use_custom_text, nav.current.custom_text) == (False, False, "abc")
    assert nav.accept_current() == {"Pick": "B"}


@pytest.mark.parametrize("typed, resolved", [("", "later"), ("   ", "later"), ("  word  ", "word")])
def test_custom_answer_trimming_and_default(typed, resolved):
    nav = hd.AskPromptNavigator(ask_request("m", [q("Pick", "A")]), default_freeform_answer="later")
    nav.toggle_custom_mode()
    if typed:
        nav.append_custom_text(typed)
    assert nav.accept_current() == {"Pick": resolved}


def test_backspace_only_in_custom_mode():
    nav = hd.AskPromptNavigator(ask_request("m", [q("Pick", "A")]), default_freeform_answer="later")
    nav.backspace_custom_text()
    assert nav.current.custom_text == ""
    nav.append_custom_text("xé")
    nav.cancel_custom_mode()
    nav.backspace_custom_text()
    assert nav.current.custom_text == "xé"
    nav.toggle_custom_mode()
    nav.backspace_custom_text()
    nav.backspace_custom_text()
    nav.backspace_custom_text()
    assert nav.current.custom_text == ""


def test_enter_moves_to_next_unanswered_and_completes_last():
    nav = hd.AskPromptNavigator(
        ask_request("m", [q("a", "1"), q("b", "2"), q("c", "3")]), default_freeform_answer="later"
    )
    nav.move_question(-1)
    assert nav.accept_current() is None and nav.current_index == 0
    assert nav._next_unanswered_index(start=0) == 0
    assert nav.accept_current() is None and nav.current_index == 1
    # Enter on an answered question records it again and moves on
    nav.move_question(-1)
    assert nav.accept_current() is None and nav.current_index == 1
    assert nav.render_fragments()[2:5] == [
        ("class:ask-tab", " ✓ Q1 "), ("class:ask-tab-current", " ● Q2 "), ("class:ask-tab", " ✓ Q3 "),
    ]
    result = nav.accept_current()
    assert result == {"a": "1", "b": "2", "c": "3"}
    assert nav.render_fragments()[3] == ("class:ask-tab-current", " ✓ Q2 ")
    assert nav._next_unanswered_index(start=5) is None


def test_answers_skip_empty_text_and_later_duplicate_wins_in_first_place():
    nav = hd.AskPromptNavigator(
        ask_request("m", [q("dup", "A"), q("", "E"), q("mid", "M"), q("dup", "B", "C")]),
        default_freeform_answer="later",
    )
    nav.move_question(-1)
    nav.move_option(1)
    assert list(nav.answers().items()) == [("dup", "C"), ("mid", "M")]


def test_navigator_refuses_non_text_default():
    with pytest.raises(TypeError):
        hd.AskPromptNavigator(ask_request("m", [q("a")]), default_freeform_answer=None)


def test_navigator_without_questions_is_inert():
    nav = hd.AskPromptNavigator(ask_request("m", []), default_freeform_answer="later")
    assert nav.render_fragments() == [("", "No questions.")]
    for op in (lambda: nav.move_question(1), lambda: nav.move_option(1), nav.toggle_custom_mode,
               nav.cancel_custom_mode, nav.backspace_custom_text, lambda: nav.append_custom_text("x")):
        op()
    assert nav.answers() == {} and nav._next_unanswered_index(start=0) is None
    assert nav.accept_current() == {}


def test_navigator_tolerates_non_mapping_questions_and_options():
    nav = hd.AskPromptNavigator(
        ask_request("m", ["bare text", {"question": "Q", "options": ["x", {"label": "ok"}, 3]}]),
        default_freeform_answer="later",
    )
    assert nav.questions[1].labels == ["ok"]
    nav.render_fragments()
    nav.accept_current()
    assert nav.accept_current() == {"Q": "ok"}


# ---------------------------------------------------------------- session picker model


def session(thread_id, branch=None, conversation=None, cwd=None, updated=None, created=None):
    entry = {"thread_id": thread_id, "created_at": created, "updated_at": updated}
    entry.update({"branch": branch, "conversation": conversation, "cwd": cwd})
    return entry


@pytest.mark.parametrize("value, text", [(None, "-"), ("", "-"), (0, "-"), ("yesterday", "yesterday")])
def test_relative_time_of_values_that_are_no_stamp(value, text):
    assert hd._format_relative_time(value) == text


@pytest.mark.parametrize(
    "seconds_ago, suffix, text",
    [
        (59, "+00:00", "just now"),
        (-3600, "+00:00", "just now"),
        (60, "+00:00", "1 minute ago"),
        (120, "+00:00", "2 minutes ago"),
        (3600, "+00:00", "1 hour ago"),
        (86400, "+00:00", "1 day ago"),
        (30 * 86400, "+00:00", "1 month ago"),
        (59 * 86400, "+00:00", "1 month ago"),
        (360 * 86400, "+00:00", "1 year ago"),
        (400 * 86400, "+00:00", "1 year ago"),
        (3 * 3600, "Z", "3 hours ago"),
        (5 * 60, "", "5 minutes ago"),  # no offset reads as UTC
    ],
)
def test_relative_time_of_stamps(frozen_clock, seconds_ago, suffix, text):
    assert hd._format_relative_time(stamp(seconds_ago, suffix)) == text


def test_relative_time_respects_offsets(frozen_clock):
    local = (dt.datetime.now(dt.timezone(dt.timedelta(hours=8))) - dt.timedelta(hours=2)).isoformat()
    assert hd._format_relative_time(local) == "2 hours ago"


def test_picker_entries_skip_blank_threads_and_normalise_branches():
    nav = hd.SessionPickerNavigator([
        session("t-1", branch="—"),
        session("   "),
        {"created_at": stamp(10)},
        session("t-2", branch="feat–x", conversation="Shoe Ads", cwd="/Work/Shop"),
        session(" t-3 ", branch=None, updated=stamp(7200), created=stamp(90000)),
    ])
    assert [e.thread_id for e in nav.entries] == ["t-1", "t-2", "t-3"]
    assert [e.branch for e in nav.entries] == ["-", "feat-x", "-"]
    assert nav.entries[1].search_text == "t-2 feat–x Shoe Ads /Work/Shop"
    assert nav.entries[2] == hd.SessionPickerEntry("t-3", "1 day ago", "2 hours ago", "-", "t-3")
    assert (nav.filter_text, nav.selected_index) == ("", 0)


@pytest.mark.parametrize(
    "query, found",
    [
        ("", ["t-1", "t-2", "t-3"]),
        ("   ", ["t-1", "t-2", "t-3"]),
        ("FEAT-X", ["t-2"]),
        ("feat–", ["t-2"]),
        ("shoe", ["t-2"]),
        ("work/shop", ["t-2"]),
        ("T-", ["t-1", "t-2", "t-3"]),
        ("nothing", []),
    ],
)
def test_picker_search(query, found):
    nav = hd.SessionPickerNavigator([
        session("t-1", branch="main"),
        session("t-2", branch="feat–x", conversation="Shoe Ads", cwd="/Work/Shop"),
        session("t-3"),
    ])
    nav.append_filter(query)
    assert [e.thread_id for e in nav._filtered_entries()] == found
    assert nav.current_thread_id() == (found[0] if found else None)


def test_picker_navigation_wraps_and_filter_resets_highlight():
    nav = hd.SessionPickerNavigator([session("a"), session("b"), session("c")])
    nav.move(-1)
    assert nav.current_thread_id() == "c"
    nav.move(1)
    assert nav.current_thread_id() == "a"
    nav.move(1)
    nav.append_filter("x")
    assert (nav.selected_index, nav.current_thread_id()) == (0, None)
    nav.move(1)
    assert nav.selected_index == 0
    nav.backspace_filter()
    nav.backspace_filter()
    assert (nav.filter_text, nav.selected_index) == ("", 0)


def test_picker_render_fragments():
    long_id = "x" * 40
    nav = hd.SessionPickerNavigator([
        session("t-1", updated=stamp(120), created=stamp(3600)),
        session(long_id),
    ])
    nav.move(1)
    frags = nav.render_fragments()
    assert frags[:4] == [
        ("class:ask-title", "Resume a previous session\n"),
        ("class:ask-hint", "Sort: Updated at\n"),
        ("class:ask-hint", "Type to search | ↑↓ select | Enter resume | Esc cancel\n\n"),
        ("class:ask-hint", "Thread ID                              Updated at      Created at\n"),
    ]
    assert frags[4] == ("class:ask-option",
                        "  " + "t-1".ljust(36) + "  " + "2 minutes ago".ljust(14) + "  1 hour ago\n")
    assert frags[5] == ("class:ask-option-selected", "▶ " + long_id + "  " + "-".ljust(14) + "  -\n")
    assert frags[6:] == [
        ("", "\n"), ("class:ask-custom-label", "Search: "), ("class:ask-custom-text", ""),
        ("class:ask-custom-cursor", "█"), ("", "\n"),
    ]
    nav.append_filter(" Zz")
    assert nav.render_fragments()[4:8] == [
        ("class:ask-option", "  No saved sessions match your search\n"),
        ("", "\n"), ("class:ask-custom-label", "Search: "), ("class:ask-custom-text", " Zz"),
    ]


@pytest.mark.parametrize("stored", [{"updated_at": None}, {"thread_id": ""}, {"thread_id": "   "}])
def test_saved_session_label_without_thread_id(stored):
    assert hd._build_saved_session_label(stored) == "-" + " " * 35 + "  " + "-".ljust(14) + "  -"


def test_saved_session_label():
    assert hd._build_saved_session_label(
        {"thread_id": " t-9 ", "updated_at": stamp(60), "created_at": "soon"}
    ) == "t-9".ljust(36) + "  " + "1 minute ago".ljust(14) + "  soon"


# ---------------------------------------------------------------- list fields are the navigators' own

@pytest.mark.parametrize("make, write, seen", [
    (lambda: hd.AskPromptNavigator(ask_request("m", [q("First", "A"), q("Second", "B")]),
                                   default_freeform_answer="later"),
     lambda nav: nav.questions.pop(0), lambda nav: nav.current.question_text == "Second"),
    (lambda: hd.SessionPickerNavigator([session("t-1"), session("t-2")]),
     lambda nav: nav.entries.pop(0), lambda nav: nav.current_thread_id() == "t-2"),
])
def test_a_write_through_a_navigator_list_reaches_the_navigator(make, write, seen):
    nav = make()
    write(nav)
    assert seen(nav)
