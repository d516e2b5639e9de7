"""The line-based fallbacks on the rich console: question prompts (and the automatic answers of
non-interactive runs) and the numbered session list, fed through standard input."""
import asyncio
import io
import sys

import pytest

from kit.own_sessions import own_sessions_file

hd = pytest.importorskip("cli.helm_desk")


class AnswerRecorder:
    """Stands in for the agent client's answer sending (the end-to-end tests use the real one)."""

    def __init__(self):
        self.frames = []

    async def send_answer(self, *, message_id, answers, as_type="ask_message"):
        self.frames.append({"type": as_type, "message_id": message_id, "answers": answers})


class InterruptedInput(io.StringIO):
    def readline(self, *args):
        raise KeyboardInterrupt


def ask_request(message_id, questions):
    from cli.renderer import AskPromptRequest

    return AskPromptRequest(message_id, list(questions))


def q(text, *labels):
    return {"question": text, "options": [{"label": label} for label in labels]}


def plain_console():
    from rich.console import Console

    return Console(file=io.StringIO(), width=200, color_system=None)


def answer(request, typed=None, **kwargs):
    """Runs prompt_and_answer with `typed` on standard input; returns (frames, console text)."""
    if typed is not None:
        sys.stdin = io.StringIO(typed)
    console = plain_console()
    client = AnswerRecorder()
    options = dict(non_interactive=False, default_freeform_answer="later", suppress_output=False)
    options.update(kwargs)
    asyncio.run(hd.prompt_and_answer(console, request, client, **options))
    return client.frames, console.file.getvalue()


@pytest.fixture(autouse=True)
def keep_stdin(monkeypatch):
    monkeypatch.setattr(sys, "stdin", sys.stdin)


# ---------------------------------------------------------------- question prompts


def test_non_interactive_plain_run_answers_silently(capsys):
    request = ask_request("m1", [q("Pick", "A", "B"), q("Name?")])
    frames, text = answer(request, non_interactive=True, suppress_output=True)
    assert frames == [{"type": "ask_message", "message_id": "m1", "answers": {"Pick": "A", "Name?": "later"}}]
    assert text == "" and capsys.readouterr().out == ""


def test_non_interactive_run_reports_what_it_chose():
    request = ask_request("m1", [q("Pick", "A", "B"), q("Name?")])
    frames, text = answer(request, non_interactive=True)
    assert text.splitlines() == [
        "Agent asked for input id=m1",
        "auto-selected Pick: A",
        "auto-filled Name?: later",
    ]
    assert frames[0]["answers"] == {"Pick": "A", "Name?": "later"}


def test_request_without_questions_sends_empty_answers():
    frames, text = answer(ask_request("m0", []), typed="")
    assert text.splitlines() == ["Agent asked for input id=m0"]
    assert frames == [{"type": "ask_message", "message_id": "m0", "answers": {}}]


@pytest.mark.parametrize(
    "typed, chosen",
    [
        ("2\n", "B"),
        (" 2 \n", "B"),
        ("02\n", "B"),
        ("\n", "A"),
        ("", "A"),          # end of input
        ("0\n", "0"),
        ("4\n", "4"),
        ("b\n", "b"),
        ("²\n", "²"),       # a digit for isdigit() that int() cannot read
        ("٣\n", "C"),       # a decimal digit of another script
    ],
)
def test_choice_replies(typed, chosen):
    frames, text = answer(ask_request("m2", [q("Pick", "A", "B", "C")]), typed=typed)
    assert frames[0]["answers"] == {"Pick": chosen}
    assert text.splitlines()[1:] == ["", "Pick", "  1. A", "  2. B", "  3. C"]


@pytest.mark.parametrize("typed, reply", [("\n", ""), ("", "later")])
def test_free_form_replies(typed, reply):
    frames, _ = answer(ask_request("m3", [q("Name?")]), typed=typed)
    assert frames[0]["answers"] == {"Name?": reply}


def test_each_prompt_starts_on_its_own_line_after_end_of_input(capsys):
    frames, _ = answer(ask_request("m5", [q("Why?"), q("Notes"), q("Pick", "A")]), typed="")
    assert frames[0]["answers"] == {"Why?": "later", "Notes": "later", "Pick": "A"}
    assert capsys.readouterr().out.splitlines() == ["Why?: ", "Notes: ", "Your answer (1): "]


def test_end_of_input_answers_every_remaining_question():
    request = ask_request("m4", [q("One", "A", "B"), q("Two"), q("", "E")])
    frames, _ = answer(request, typed="2\n")
    assert frames[0]["answers"] == {"One": "B", "Two": "later", "": "E"}


def test_service_text_is_shown_as_typed_and_keys_stay_exact(capsys):
    question = "Budget [b]x[/y] :memo: \x1b[2Jnow\\"
    request = ask_request("[red]m\x075", [q(question, "[/x]", "cost\x1b]0;t\x07 ok\t!"), q("[i]Why?")])
    frames, text = answer(request, typed="2\nbecause\n")
    assert frames[0]["answers"] == {question: "cost\x1b]0;t\x07 ok\t!", "[i]Why?": "because"}
    assert frames[0]["message_id"] == "[red]m\x075"
    shown = text + capsys.readouterr().out
    assert "\x1b" not in shown and "\x07" not in shown and "\t" not in shown
    assert "Agent asked for input id=[red]m5" in text
    assert "Budget [b]x[/y] :memo: now\\" in text
    assert "  1. [/x]" in text and "  2. cost ok" in text
    assert "[i]Why?" in shown


BIDI_CONTROLS = set("\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


def test_bidirectional_controls_are_not_shown_and_keys_stay_exact():
    question = "Open invoice\u202etxt.exe?"
    frames, text = answer(ask_request("m\u20661", [q(question, "y\u202des", "no")]), typed="1\n")
    assert frames[0]["answers"] == {question: "y\u202des"} and frames[0]["message_id"] == "m\u20661"
    assert not BIDI_CONTROLS & set(text)
    assert "id=m1" in text and "Open invoicetxt.exe?" in text and "  1. yes" in text


def test_interrupt_at_a_line_prompt_sends_nothing():
    sys.stdin = InterruptedInput()
    client = AnswerRecorder()
    with pytest.raises(KeyboardInterrupt):
        asyncio.run(hd.prompt_and_answer(plain_console(), ask_request("m5", [q("Pick", "A")]), client,
                                         default_freeform_answer="later"))
    assert client.frames == []


def test_default_freeform_answer_must_be_text():
    with pytest.raises(TypeError):
        hd.prompt_and_answer(plain_console(), ask_request("m", []), AnswerRecorder(),
                             default_freeform_answer=5)
    with pytest.raises(TypeError):
        hd._prompt_and_answer_with_basic_input(
            plain_console(), ask_request("m", []), non_interactive=True, default_freeform_answer=None,
            suppress_output=True)


def test_send_failure_reaches_the_caller():
    class Disconnected:
        async def send_answer(self, **_):
            raise RuntimeError("WebSocket is not connected")

    with pytest.raises(RuntimeError, match="WebSocket is not connected"):
        asyncio.run(hd.prompt_and_answer(plain_console(), ask_request("m", [q("Pick", "A")]),
                                         Disconnected(), non_interactive=True,
                                         default_freeform_answer="later"))


def test_an_abandoned_answer_send_can_be_collected():
    """A send left pending on a loop that is closed must not be kept alive by the frame that awaits
    it: the send reaches back to its task, so the frame may not hold the only hidden link."""
    import gc
    import weakref

    class SlowClient:
        async def send_answer(self, **_):
            await asyncio.sleep(3600)

    loop = asyncio.new_event_loop()
    task = loop.create_task(hd.prompt_and_answer(
        plain_console(), ask_request("m", [q("Pick", "A")]), SlowClient(), non_interactive=True,
        default_freeform_answer="later", suppress_output=True))
    loop.run_until_complete(asyncio.sleep(0.05))
    assert not task.done()
    loop.close()
    task_ref = weakref.ref(task)
    del task, loop
    gc.collect()
    assert task_ref() is None


# ---------------------------------------------------------------- numbered session list


def shelf_with(tmp_path, entries):
    from cli.thread_shelf import OrveloThreadShelf

    return OrveloThreadShelf(str(own_sessions_file(entries)))


def stored(thread_id, *, endpoint="ws://a", user_id="u1", minute=0, **extra):
    entry = {"thread_id": thread_id, "endpoint": endpoint, "user_id": user_id,
             "updated_at": f"2026-12-01T10:{minute:02d}:00+00:00",
             "created_at": "2026-11-30T10:00:00+00:00"}
    entry.update(extra)
    return entry


THREE = [stored("t-new", minute=3), stored("t-mid", minute=2), stored("t-old", minute=1)]


def pick(shelf, typed, endpoint="ws://a", user_id="u1"):
    sys.stdin = io.StringIO(typed)
    console = plain_console()
    chosen = asyncio.run(hd._pick_saved_session(console=console, thread_shelf=shelf, endpoint=endpoint,
                                                user_id=user_id))
    return chosen, console.file.getvalue()


@pytest.mark.parametrize(
    "typed, chosen",
    [
        ("\n", "t-new"),
        ("   \n", "t-new"),
        ("2\n", "t-mid"),
        ("0\n", None),
        ("4\n", None),
        ("t-old\n", "t-old"),
        ("T-OLD\n", None),
        ("²\n", None),
        ("", None),     # end of input
    ],
)
def test_numbered_list_replies(tmp_path, typed, chosen):
    assert pick(shelf_with(tmp_path, THREE), typed)[0] == chosen


def test_numbered_list_layout(tmp_path):
    shelf = shelf_with(tmp_path, THREE + [stored("   ", minute=0)])
    _, text = pick(shelf, "\n")
    lines = text.splitlines()
    assert lines[:3] == [
        "Resume a previous session",
        "Sort: Updated at",
        "Thread ID                              Updated at      Created at",
    ]
    assert [line[:9] for line in lines[3:]] == ["  1. t-ne", "  2. t-mi", "  3. t-ol"]
    assert lines[3] == "  1. " + hd._build_saved_session_label(THREE[0])


def test_sessions_of_others_are_offered_when_none_match(tmp_path):
    shelf = shelf_with(tmp_path, [stored("theirs", endpoint="ws://b", user_id="u9")])
    chosen, text = pick(shelf, "1\n")
    assert chosen == "theirs" and "  1. theirs" in text


def test_missing_user_id_means_no_user_filter(tmp_path):
    shelf = shelf_with(tmp_path, [stored("mine", minute=2), stored("colleague", user_id="u2", minute=1),
                                  stored("elsewhere", endpoint="ws://b", minute=3)])
    chosen, text = pick(shelf, "2\n", user_id=None)
    assert chosen == "colleague"
    assert "elsewhere" not in text


def test_no_stored_session_prints_only_the_notice(tmp_path, capsys):
    chosen, text = pick(shelf_with(tmp_path, []), "1\n")
    assert chosen is None
    assert text == "No saved sessions found.\n"
    assert "Resume session" not in capsys.readouterr().out


def test_at_most_twenty_newest_sessions_are_listed(tmp_path):
    shelf = shelf_with(tmp_path, [stored(f"t-{i:02d}", minute=i) for i in range(25)])
    chosen, text = pick(shelf, "20\n")
    rows = [line for line in text.splitlines() if line.startswith("  ") and ". t-" in line]
    assert len(rows) == 20 and rows[0].startswith("  1. t-24")
    assert chosen == "t-05"


@pytest.mark.parametrize("odd, shown", [("[b]x\x1b[2J:memo:", "[b]x:memo:"), ("t-\u202eNEW\u2069", "t-NEW")])
def test_stored_ids_are_shown_safely_and_returned_exactly(tmp_path, odd, shown):
    chosen, text = pick(shelf_with(tmp_path, [stored(odd)]), "1\n")
    assert chosen == odd
    assert f"  1. {shown}" in text and "\x1b" not in text and not BIDI_CONTROLS & set(text)
