"""The prompt line, the question form and the session picker driven through the real prompt_toolkit,
in process: keys go in through the toolkit's pipe input, output goes to its dummy output."""
import asyncio
import contextlib
import gc
import os
import signal
import sys
import weakref

import pytest

hd = pytest.importorskip("cli.helm_desk")
pytest.importorskip("prompt_toolkit")

from prompt_toolkit.application import create_app_session  # noqa: E402
from prompt_toolkit.completion import CompleteEvent  # noqa: E402
from prompt_toolkit.document import Document  # noqa: E402
from prompt_toolkit.input import create_pipe_input  # noqa: E402
from prompt_toolkit.output import DummyOutput  # noqa: E402

from kit.own_sessions import own_sessions_file  # noqa: E402

UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
TAB, SHIFT_TAB, ENTER, CTRL_C, CTRL_D, BACKSPACE = "\t", "\x1b[Z", "\r", "\x03", "\x04", "\x7f"


@pytest.fixture
def keys():
    """Pipe input of a fresh toolkit session; the test writes keys with keys.send_text(...)."""
    with create_pipe_input() as pipe, create_app_session(input=pipe, output=DummyOutput()):
        yield pipe


@pytest.fixture
def capable_terminal(monkeypatch):
    """The capability tests as they read on an interactive UTF-8 colour terminal."""
    for name in ("_stdin_is_interactive", "_stdout_supports_ansi", "_stdout_supports_unicode"):
        monkeypatch.setattr(hd, name, lambda: True)


class AnswerRecorder:
    """Stands in for the agent client's answer sending (the end-to-end tests use the real one)."""

    def __init__(self):
        self.frames = []

    async def send_answer(self, *, message_id, answers, as_type="ask_message"):
        self.frames.append({"type": as_type, "message_id": message_id, "answers": answers})


def ask_request(message_id, questions):
    from cli.renderer import AskPromptRequest

    return AskPromptRequest(message_id, list(questions))


def q(text, *labels):
    return {"question": text, "options": [{"label": label} for label in labels]}


def state(**overrides):
    values = dict(language="en", thread_id="thread-0001", pending_attachment_count=0)
    values.update(overrides)
    return hd.InteractivePromptState(**values)


WAIT = 30  # seconds: the limit of a wait for the toolkit, never a pause the test relies on


async def type_later(pipe, *chunks, pause=0.05):
    for chunk in chunks:
        await asyncio.sleep(pause)
        pipe.send_text(chunk)


async def until(condition, what):
    """Waits, on the running loop, until `condition()` holds; fails after WAIT seconds."""
    deadline = asyncio.get_running_loop().time() + WAIT
    while not condition():
        if asyncio.get_running_loop().time() > deadline:
            pytest.fail(f"{what} did not happen within {WAIT}s")
        await asyncio.sleep(0.01)


# ---------------------------------------------------------------- loaders and the CPR switch


@pytest.mark.parametrize(
    "enable, preset, expected",
    [
        (None, None, "1"),
        ("0", None, "1"),
        (None, "0", "0"),
        (None, "", ""),
        (" TRUE ", None, None),
        ("On", None, None),
    ],
)
def test_cpr_switch_applies_before_every_loader(monkeypatch, enable, preset, expected):
    loaders = [hd._load_prompt_toolkit_components, hd._load_prompt_toolkit_ask_components,
               hd._load_prompt_toolkit_session_picker_components, hd._configure_prompt_toolkit_runtime]
    for loader in loaders:
        if enable is not None:
            monkeypatch.setenv("ORVELO_ENABLE_PROMPT_CPR", enable)
        if preset is None:
            monkeypatch.delenv("PROMPT_TOOLKIT_NO_CPR", raising=False)
        else:
            monkeypatch.setenv("PROMPT_TOOLKIT_NO_CPR", preset)
        loader()
        assert os.environ.get("PROMPT_TOOLKIT_NO_CPR") == expected


def test_loaders_return_fresh_mappings():
    from prompt_toolkit import PromptSession
    from prompt_toolkit.styles import Style
    from prompt_toolkit.widgets import Frame

    line = hd._load_prompt_toolkit_components()
    assert list(line) == ["PromptSession", "Completer", "Completion", "patch_stdout", "style"]
    assert line["PromptSession"] is PromptSession and isinstance(line["style"], Style)
    assert line["style"] is not hd._load_prompt_toolkit_components()["style"]
    assert line["style"].style_rules == [
        ("prompt", "bold ansibrightcyan"),
        ("placeholder", "italic ansibrightblack"),
        ("bottom-toolbar", "ansibrightblack bg:ansiblack"),
    ]
    ask = hd._load_prompt_toolkit_ask_components()
    assert list(ask) == ["Application", "KeyBindings", "Layout", "HSplit", "Window",
                         "FormattedTextControl", "Frame", "style"]
    assert ask["Frame"] is Frame
    assert [name for name, _ in ask["style"].style_rules] == [
        "ask-title", "ask-hint", "ask-question", "ask-tab", "ask-tab-current", "ask-option",
        "ask-option-selected", "ask-custom-label", "ask-custom-text", "ask-custom-cursor",
    ]
    picker = hd._load_prompt_toolkit_session_picker_components()
    assert list(picker) == list(ask)[:-1]


def hide_toolkit(monkeypatch):
    for name in [n for n in sys.modules if n == "prompt_toolkit" or n.startswith("prompt_toolkit.")]:
        monkeypatch.setitem(sys.modules, name, None)


def test_loaders_give_none_without_the_toolkit(monkeypatch):
    hide_toolkit(monkeypatch)
    monkeypatch.delenv("PROMPT_TOOLKIT_NO_CPR", raising=False)
    assert hd._load_prompt_toolkit_components() is None
    assert os.environ["PROMPT_TOOLKIT_NO_CPR"] == "1"
    assert hd._load_prompt_toolkit_ask_components() is None
    assert hd._load_prompt_toolkit_session_picker_components() is None
    shell = hd.InteractiveShellInput()
    assert shell.uses_prompt_toolkit is False
    assert (shell._prompt_session, shell._completer, shell._patch_stdout, shell._style) == (None,) * 4


# ---------------------------------------------------------------- completion


def completions(text):
    shell = hd.InteractiveShellInput()
    return list(shell._completer.get_completions(Document(text), CompleteEvent()))


def test_completer_is_a_toolkit_completer(keys):
    from prompt_toolkit.completion import Completer

    shell = hd.InteractiveShellInput()
    assert shell.uses_prompt_toolkit and isinstance(shell._completer, Completer)


@pytest.mark.parametrize(
    "text, offered, start",
    [
        ("/", ["/help", "/new", "/resume ", "/thread", "/attach ", "/attachments", "/detach ", "/clear",
               "/interrupt", "/upgrade", "/thinking", "/exit"], -1),
        ("   /he", ["/help"], -3),
        ("/t", ["/thread", "/thinking"], -2),
        ("/attach", ["/attach ", "/attachments"], -7),
        ("/resume", ["/resume "], -7),
        ("/HELP", [], None),
        ("/zzz", [], None),
        ("help", [], None),
        ("", [], None),
        ("/attach fo", [], None),   # the argument is never rewritten
        ("/attach ", [], None),
    ],
)
def test_completion_rule(keys, text, offered, start):
    found = completions(text)
    assert [c.text for c in found] == offered
    assert all(c.start_position == start for c in found)


def test_completion_rows_carry_display_and_meta(keys):
    (row,) = completions("/det")
    assert (row.display_text, row.display_meta_text) == ("/detach <index|all>", "remove queued attachments")


# ---------------------------------------------------------------- reading a line


def test_read_line_in_toolkit_mode_returns_the_line_as_typed(keys):
    async def run():
        shell = hd.InteractiveShellInput()
        keys.send_text("  hello world  " + ENTER)
        return await shell.read_line(state=state())

    assert asyncio.run(run()) == "  hello world  "


@pytest.mark.parametrize(
    "typed, line",
    [
        ("/he" + TAB + ENTER, "/help"),
        ("/attach fo" + TAB + ENTER, "/attach fo"),
    ],
)
def test_tab_completes_only_the_command_word(keys, typed, line):
    async def run():
        shell = hd.InteractiveShellInput()
        reading = asyncio.ensure_future(shell.read_line(state=state()))
        await type_later(keys, *typed)
        return await asyncio.wait_for(reading, WAIT)

    assert asyncio.run(run()) == line


def test_prompt_shows_message_placeholder_and_toolbar(keys):
    async def run():
        shell = hd.InteractiveShellInput()
        reading = asyncio.ensure_future(shell.read_line(state=state(pending_attachment_count=2)))
        await until(lambda: shell._prompt_session.app.is_running, "the prompt's start")
        toolbar = shell._prompt_session.bottom_toolbar
        placeholder = shell._prompt_session.placeholder
        message = shell._prompt_session.message
        keys.send_text(ENTER)
        await asyncio.wait_for(reading, WAIT)
        return message, placeholder, toolbar

    message, placeholder, toolbar = asyncio.run(run())
    assert message == [("class:prompt", "> ")]
    assert placeholder == [("class:placeholder", "Ask Orvelo anything or type / for commands")]
    assert toolbar == [("class:bottom-toolbar",
                        "language en | thread thread-0001 | attachments 2 queued | type / for commands"
                        " | /new fresh session")]


@pytest.mark.parametrize("key, error", [(CTRL_D, EOFError), (CTRL_C, KeyboardInterrupt)])
def test_end_of_input_and_interrupt_reach_the_caller_with_stdout_restored(keys, key, error):
    stdout = sys.stdout
    sessions = []

    async def run():
        shell = hd.InteractiveShellInput()
        sessions.append(weakref.ref(shell._prompt_session))
        keys.send_text(key)
        await shell.read_line(state=state())

    with pytest.raises(error):
        asyncio.run(run())
    assert sys.stdout is stdout
    # The error's traceback holds the frame that holds the shell, which the prompt's failed future
    # reaches again: the collector takes the whole cycle.
    gc.collect()
    assert sessions[0]() is None


def test_cancelling_the_prompt_restores_the_terminal(keys):
    stdout = sys.stdout

    async def run():
        shell = hd.InteractiveShellInput()
        reading = asyncio.ensure_future(shell.read_line(state=state()))
        await until(lambda: shell._prompt_session.app.is_running, "the prompt's start")
        patched = sys.stdout is not stdout
        reading.cancel()
        with pytest.raises(asyncio.CancelledError):
            await reading
        return patched, shell._prompt_session.app.is_running

    patched, still_running = asyncio.run(run())
    assert patched and not still_running
    assert sys.stdout is stdout


@pytest.mark.skipif(sys.platform == "win32", reason="needs a POSIX pseudo-terminal")
def test_cancelling_the_prompt_on_a_terminal_turns_echo_back_on():
    import pty
    import termios

    from prompt_toolkit.input import create_input
    from prompt_toolkit.output import create_output

    master, slave = pty.openpty()
    echo_on = lambda: bool(termios.tcgetattr(slave)[3] & termios.ECHO)  # noqa: E731
    try:
        with open(slave, "r", closefd=False) as tty_in, open(slave, "w", closefd=False) as tty_out, \
                create_app_session(input=create_input(tty_in), output=create_output(tty_out)):
            async def run():
                shell = hd.InteractiveShellInput()
                reading = asyncio.ensure_future(shell.read_line(state=state()))
                await until(lambda: not echo_on(), "the prompt's switch to raw mode")
                reading.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await reading

            assert echo_on()
            asyncio.run(run())
            assert echo_on()
    finally:
        os.close(master)
        os.close(slave)


@pytest.mark.skipif(sys.platform == "win32", reason="loop signal handlers need a POSIX loop")
def test_prompt_leaves_the_callers_ctrl_c_handler_in_place(keys):
    async def run():
        loop = asyncio.get_running_loop()
        seen = asyncio.Event()
        loop.add_signal_handler(signal.SIGINT, seen.set)
        try:
            shell = hd.InteractiveShellInput()
            keys.send_text("one" + ENTER)
            await shell.read_line(state=state())
            os.kill(os.getpid(), signal.SIGINT)
            await asyncio.wait_for(seen.wait(), WAIT)
        finally:
            loop.remove_signal_handler(signal.SIGINT)

    asyncio.run(run())


def test_plain_mode_reads_from_standard_input(monkeypatch, capsys):
    import io

    monkeypatch.setattr(hd, "_load_prompt_toolkit_components", lambda: None)
    shell = hd.InteractiveShellInput()
    assert not shell.uses_prompt_toolkit
    with shell.stdout_patch_context():
        pass
    monkeypatch.setattr(sys, "stdin", io.StringIO("typed line \r\n"))
    assert asyncio.run(shell.read_line(state=state())) == "typed line "
    out = capsys.readouterr().out
    assert out == "\nAsk Orvelo anything or type / for commands\n\n> "
    with pytest.raises(EOFError):
        asyncio.run(shell.read_line(state=state()))


def _write_only_stdin(tmp_path):
    """A standard input on a write-only descriptor, as nohup leaves one when the terminal is gone."""
    return open(os.open(tmp_path / "stdin", os.O_WRONLY | os.O_CREAT), "r", encoding="utf-8")


def _closed_stdin(tmp_path):
    stream = open(tmp_path / "stdin", "w+", encoding="utf-8")
    stream.close()
    return stream


# A standard input that cannot be read fails the awaiting read itself: nothing printed from a thread.
@pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("make_stdin, raised, text", [
    # The stream's own failure, named for standard input (the run reports it as a file it cannot use).
    (_write_only_stdin, OSError, "[Errno 9] Bad file descriptor: 'standard input'"),
    # Anything else passes unchanged.
    (_closed_stdin, ValueError, "I/O operation on closed file"),
])
def test_a_standard_input_that_fails_fails_the_plain_read(monkeypatch, capsys, tmp_path, make_stdin, raised, text):
    monkeypatch.setattr(hd, "_load_prompt_toolkit_components", lambda: None)
    stdin = make_stdin(tmp_path)
    monkeypatch.setattr(sys, "stdin", stdin)

    async def read():
        return await asyncio.wait_for(hd.InteractiveShellInput().read_line(state=state()), WAIT)

    try:
        with pytest.raises(raised) as failure:
            asyncio.run(read())
        assert str(failure.value).startswith(text)
        assert capsys.readouterr().err == ""
        with pytest.raises(raised, match=text.replace("[", r"\[").replace("]", r"\]")):
            hd._read_raw_shell_input()
    finally:
        if not stdin.closed:
            stdin.close()


def test_an_abandoned_plain_read_can_be_collected(monkeypatch, capsys):
    """A read left pending on a loop that is closed must not be kept alive by its own frame: the
    future it waits on reaches back to the task, so the frame may not hold the only hidden link."""
    import time

    monkeypatch.setattr(hd, "_load_prompt_toolkit_components", lambda: None)
    read_end, write_end = os.pipe()
    with open(read_end, "r", encoding="utf-8") as stdin, open(write_end, "w", encoding="utf-8") as typing:
        monkeypatch.setattr(sys, "stdin", stdin)
        shell = hd.InteractiveShellInput()
        loop = asyncio.new_event_loop()
        task = loop.create_task(shell.read_line(state=state()))
        loop.run_until_complete(asyncio.sleep(0.05))
        assert not task.done()
        loop.close()
        task_ref = weakref.ref(task)
        del task, loop
        typing.write("late line\n")  # lets the worker thread finish and drop the future
        typing.flush()
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:  # until the worker thread has let go of the future
            gc.collect()
            if task_ref() is None:
                break
            time.sleep(0.02)
    assert task_ref() is None


def test_a_plain_read_left_waiting_does_not_hold_up_the_end_of_the_run(monkeypatch, capsys):
    """The session may end while the plain reader still waits for a line nobody types: the run
    must end all the same, not when the user next presses Enter."""
    import threading

    monkeypatch.setattr(hd, "_load_prompt_toolkit_components", lambda: None)
    read_end, write_end = os.pipe()
    ended = threading.Event()

    async def session():
        shell = hd.InteractiveShellInput()
        reading = asyncio.ensure_future(shell.read_line(state=state()))
        await asyncio.sleep(0.05)
        reading.cancel()
        with pytest.raises(asyncio.CancelledError):
            await reading

    def run():
        asyncio.run(session())
        ended.set()

    with open(read_end, "r", encoding="utf-8") as stdin:
        monkeypatch.setattr(sys, "stdin", stdin)
        threading.Thread(target=run, daemon=True).start()
        try:
            assert ended.wait(WAIT)
        finally:
            os.close(write_end)  # end of input lets a reader still waiting go


def test_session_that_cannot_be_made_gives_plain_mode(monkeypatch):
    from prompt_toolkit.output import DummyOutput

    class BrokenSession:
        def __init__(self):
            raise RuntimeError("no console here")

    real = hd._load_prompt_toolkit_components

    def loader():
        parts = real()
        parts["PromptSession"] = BrokenSession
        return parts

    monkeypatch.setattr(hd, "_load_prompt_toolkit_components", loader)
    with create_app_session(output=DummyOutput()):
        shell = hd.InteractiveShellInput()
    assert not shell.uses_prompt_toolkit and shell._completer is None


# ---------------------------------------------------------------- the question form


def run_form(pipe, request, *chunks, default="later"):
    async def run():
        form = asyncio.ensure_future(
            hd._prompt_and_answer_with_prompt_toolkit(request, default_freeform_answer=default))
        await type_later(pipe, *chunks)
        return await asyncio.wait_for(form, WAIT)

    return asyncio.run(run())


@pytest.mark.parametrize(
    "chunks, answers",
    [
        ([ENTER, ENTER], {"Pick": "A", "Name?": "later"}),
        ([DOWN, DOWN, DOWN, ENTER, "Bob", ENTER], {"Pick": "A", "Name?": "Bob"}),
        ([UP, ENTER, "x", BACKSPACE, "ok ", ENTER], {"Pick": "C", "Name?": "ok"}),
        (["zz", TAB, "mine", ENTER, ENTER], {"Pick": "mine", "Name?": "later"}),
        ([TAB, "mine", SHIFT_TAB, DOWN, ENTER, ENTER], {"Pick": "B", "Name?": "later"}),
        ([RIGHT, "first", ENTER, ENTER], {"Pick": "A", "Name?": "first"}),
        ([TAB, "\x01", ENTER, ENTER], {"Pick": "later", "Name?": "later"}),
    ],
)
def test_form_keys(keys, chunks, answers):
    request = ask_request("m1", [q("Pick", "A", "B", "C"), q("Name?")])
    assert run_form(keys, request, *chunks) == answers


def test_form_shows_control_characters_harmlessly_and_keeps_the_keys():
    import io

    from prompt_toolkit.data_structures import Size
    from prompt_toolkit.output.vt100 import Vt100_Output

    screen = io.StringIO()
    output = Vt100_Output(screen, lambda: Size(rows=30, columns=120), term="xterm")
    question = "Clear\x1b[2J\x07 now?"
    with create_pipe_input() as pipe, create_app_session(input=pipe, output=output):
        answers = run_form(pipe, ask_request("m\x1b]0;x\x07", [q(question, "ok\x1b[31m")]), ENTER)
    assert answers == {question: "ok\x1b[31m"}
    shown = screen.getvalue()
    assert "\x1b[2J" not in shown and "\x07" not in shown and "\x1b]0;" not in shown
    assert "^[" in shown and "^G" in shown


@contextlib.contextmanager
def drawn_screen():
    """Pipe input and a text screen that records what the toolkit draws (escape sequences included)."""
    import io

    from prompt_toolkit.data_structures import Size
    from prompt_toolkit.output.vt100 import Vt100_Output

    screen = io.StringIO()
    output = Vt100_Output(screen, lambda: Size(rows=30, columns=120), term="xterm")
    with create_pipe_input() as pipe, create_app_session(input=pipe, output=output):
        yield pipe, screen


BIDI_CONTROLS = set("\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


def test_form_shows_no_bidirectional_controls_and_keeps_the_keys():
    question = "Open invoice\u202etxt.exe?"
    with drawn_screen() as (pipe, screen):
        answers = run_form(pipe, ask_request("m\u20661", [q(question, "y\u202des")]), ENTER)
    assert answers == {question: "y\u202des"}
    shown = screen.getvalue()
    assert not BIDI_CONTROLS & set(shown)
    assert "invoicetxt.exe?" in shown and "yes" in shown and "m1" in shown


def test_picker_shows_no_bidirectional_controls_and_returns_the_stored_id(capable_terminal, tmp_path):
    stored = [dict(STORED[0], thread_id="t-\u202eNEW"), STORED[1]]
    with drawn_screen() as (pipe, screen):
        chosen = pick(pipe, sessions_file(tmp_path, stored), ENTER)
    assert chosen == "t-\u202eNEW"
    shown = screen.getvalue()
    assert not BIDI_CONTROLS & set(shown) and "t-NEW" in shown


def test_form_ctrl_c_gives_none(keys):
    assert run_form(keys, ask_request("m1", [q("Pick", "A")]), CTRL_C) is None


def test_form_without_questions_completes_with_empty_answers(keys):
    assert run_form(keys, ask_request("m1", []), "x", UP, TAB, ENTER) == {}


def test_form_runs_without_taking_over_sigint(keys, monkeypatch):
    from prompt_toolkit.application import Application

    seen = []
    original = Application.run_async

    def spy(self, *args, **kwargs):
        seen.append((kwargs.get("handle_sigint"), self.full_screen, self.mouse_support()))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(Application, "run_async", spy)
    run_form(keys, ask_request("m1", [q("Pick", "A")]), ENTER)
    assert seen == [(False, False, False)]


def test_prompt_and_answer_uses_the_form_then_sends(keys, capable_terminal):
    from rich.console import Console

    client = AnswerRecorder()
    request = ask_request("m7", [q("Pick", "A", "B")])

    async def run():
        sending = asyncio.ensure_future(hd.prompt_and_answer(
            Console(force_terminal=True), request, client,
            non_interactive=False, default_freeform_answer="later", suppress_output=False))
        await type_later(keys, DOWN, ENTER)
        await asyncio.wait_for(sending, WAIT)

    asyncio.run(run())
    assert client.frames == [{"type": "ask_message", "message_id": "m7", "answers": {"Pick": "B"}}]


def test_ctrl_c_in_form_falls_back_to_line_prompts(keys, capable_terminal, monkeypatch):
    import io

    from rich.console import Console

    client = AnswerRecorder()
    monkeypatch.setattr(sys, "stdin", io.StringIO("2\n"))

    async def run():
        sending = asyncio.ensure_future(hd.prompt_and_answer(
            Console(file=io.StringIO()), ask_request("m8", [q("Pick", "A", "B")]), client,
            non_interactive=False, default_freeform_answer="later", suppress_output=False))
        await type_later(keys, DOWN, CTRL_C)
        await asyncio.wait_for(sending, WAIT)

    asyncio.run(run())
    assert client.frames == [{"type": "ask_message", "message_id": "m8", "answers": {"Pick": "B"}}]


@pytest.mark.parametrize(
    "kwargs, capability, no_color, expected",
    [
        (dict(non_interactive=False, suppress_output=False), None, False, True),
        (dict(non_interactive=True, suppress_output=False), None, False, False),
        (dict(non_interactive=False, suppress_output=True), None, False, False),
        (dict(non_interactive=False, suppress_output=False), "_stdin_is_interactive", False, False),
        (dict(non_interactive=False, suppress_output=False), "_stdout_supports_ansi", False, False),
        (dict(non_interactive=False, suppress_output=False), "_stdout_supports_unicode", False, False),
        (dict(non_interactive=False, suppress_output=False), None, True, False),
    ],
)
def test_form_decision(capable_terminal, monkeypatch, kwargs, capability, no_color, expected):
    from rich.console import Console

    if capability:
        monkeypatch.setattr(hd, capability, lambda: False)
    console = Console(no_color=no_color)
    assert hd._should_use_prompt_toolkit_ask_ui(console, **kwargs) is expected


def test_form_decision_without_toolkit_or_no_color_attribute(capable_terminal, monkeypatch):
    assert hd._should_use_prompt_toolkit_ask_ui(object(), non_interactive=False, suppress_output=False)
    hide_toolkit(monkeypatch)
    assert not hd._should_use_prompt_toolkit_ask_ui(object(), non_interactive=False, suppress_output=False)


# ---------------------------------------------------------------- the session picker form


def sessions_file(tmp_path, entries):
    from cli.thread_shelf import OrveloThreadShelf

    return OrveloThreadShelf(str(own_sessions_file(entries)))


STORED = [
    {"thread_id": "t-new", "endpoint": "ws://a", "user_id": "u1", "branch": "main",
     "updated_at": "2026-12-01T00:00:03+00:00"},
    {"thread_id": "t-mid", "endpoint": "ws://a", "user_id": "u1", "branch": "feat-shoes",
     "updated_at": "2026-12-01T00:00:02+00:00"},
    {"thread_id": "t-old", "endpoint": "ws://a", "user_id": "u1", "branch": "main",
     "updated_at": "2026-12-01T00:00:01+00:00"},
]


def pick(pipe, shelf, *chunks, user_id="u1"):
    from rich.console import Console

    async def run():
        picking = asyncio.ensure_future(hd._pick_saved_session(
            console=Console(file=open(os.devnull, "w")), thread_shelf=shelf, endpoint="ws://a",
            user_id=user_id))
        await type_later(pipe, *chunks)
        return await asyncio.wait_for(picking, WAIT)

    return asyncio.run(run())


@pytest.mark.parametrize(
    "chunks, chosen",
    [
        ([ENTER], "t-new"),
        ([DOWN, ENTER], "t-mid"),
        ([UP, ENTER], "t-old"),
        (["SHOES", ENTER], "t-mid"),
        (["shoesx", BACKSPACE, ENTER], "t-mid"),
        ([TAB, LEFT, ENTER], "t-new"),
    ],
)
def test_picker_form_choice(keys, capable_terminal, tmp_path, chunks, chosen):
    assert pick(keys, sessions_file(tmp_path, STORED), *chunks) == chosen


@pytest.mark.parametrize("chunks", [[CTRL_C], ["\x1b", ], ["nomatch", ENTER]])
def test_picker_form_without_choice_falls_back_to_numbered_list(
        keys, capable_terminal, tmp_path, monkeypatch, chunks):
    import io

    monkeypatch.setattr(sys, "stdin", io.StringIO("3\n"))
    assert pick(keys, sessions_file(tmp_path, STORED), *chunks) == "t-old"


def test_picker_form_is_inline_and_erased(keys, capable_terminal, tmp_path, monkeypatch):
    from prompt_toolkit.application import Application

    seen = []
    original = Application.run_async

    def spy(self, *args, **kwargs):
        seen.append((kwargs.get("handle_sigint"), self.full_screen, self.erase_when_done))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(Application, "run_async", spy)
    pick(keys, sessions_file(tmp_path, STORED), ENTER)
    assert seen == [(False, False, True)]
