"""Bidirectional format characters, one rule everywhere: every one of them leaves what is read as a
label (names, titles, recommended questions, the picker, forms, the toolbar, error and debug lines),
where it could make one name read as another, and every one stays in prose (answers, commentary,
thinking), which right-to-left writing needs."""
import asyncio
import io
import sys

import pytest

from kit.own_sessions import own_sessions_file
from kit.render_capture import make_renderer

hd = pytest.importorskip("cli.helm_desk")
pytest.importorskip("prompt_toolkit")

from prompt_toolkit.application import create_app_session  # noqa: E402
from prompt_toolkit.data_structures import Size  # noqa: E402
from prompt_toolkit.input import create_pipe_input  # noqa: E402
from prompt_toolkit.output.vt100 import Vt100_Output  # noqa: E402

BIDI = {
    "ALM U+061C": "\u061c", "LRM U+200E": "\u200e", "RLM U+200F": "\u200f",
    "LRE U+202A": "\u202a", "RLE U+202B": "\u202b", "PDF U+202C": "\u202c", "LRO U+202D": "\u202d",
    "RLO U+202E": "\u202e",
    "LRI U+2066": "\u2066", "RLI U+2067": "\u2067", "FSI U+2068": "\u2068", "PDI U+2069": "\u2069",
}
WAIT = 30  # seconds: the limit of a wait for the toolkit, never a pause the test relies on


def renderer(plain=False):
    # Plain output as a terminal shows it (the instant-messaging profile holds most displays back).
    return make_renderer(plain=plain, profile="terminal", width=120, live_status_enabled=False)


def rendered(*messages, plain=False):
    r, out = renderer(plain)
    for msg in messages:
        r.render_message(msg)
    return out.text()


def stream(kind, *deltas, **complete):
    return ([{"type": kind, "phase": "start", "message_id": "s1"}]
            + [{"type": kind, "phase": "delta", "message_id": "s1", "delta": d} for d in deltas]
            + [dict({"type": kind, "phase": "complete", "message_id": "s1"}, **complete)])


# -- labels: each shows "<text>" with the character inside it ------------------------------------

def file_name(text):
    return rendered({"type": "file_monitor", "file_path": f"{text}.txt", "content": "x", "thread_id": "t"})


def step_title(text):
    return rendered({"type": "step_started", "step_index": 1, "title": text})


def recommended_question(text):
    return rendered({"type": "recommended_questions", "questions": [text]})


def error_line(text):
    message = {"type": "error_update", "error_message": text, "error_code": 1}
    return rendered(message) + rendered(message, plain=True)


def plain_console():
    from rich.console import Console

    return Console(file=io.StringIO(), width=200, color_system=None)


def saved_session(tmp_path, thread_id):
    from cli.thread_shelf import OrveloThreadShelf

    path = own_sessions_file([{"thread_id": thread_id, "endpoint": "ws://a", "user_id": "u1",
                               "updated_at": "2026-12-01T00:00:03+00:00"}])
    return OrveloThreadShelf(str(path))


def line_picker(text, tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.StringIO("1\n"))
    console = plain_console()
    chosen = asyncio.run(hd._pick_saved_session(console=console, thread_shelf=saved_session(tmp_path, text),
                                                endpoint="ws://a", user_id="u1"))
    assert chosen == text  # the stored id comes back exactly
    return console.file.getvalue()


def ask_request(question, option):
    from cli.renderer import AskPromptRequest

    return AskPromptRequest("m1", [{"question": question, "options": [{"label": option}]}])


class AnswerRecorder:
    def __init__(self):
        self.frames = []

    async def send_answer(self, *, message_id, answers, as_type="ask_message"):
        self.frames.append(answers)


def line_form(text, tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.StringIO("1\n"))
    console = plain_console()
    client = AnswerRecorder()
    asyncio.run(hd.prompt_and_answer(console, ask_request(f"Q {text}?", text), client, non_interactive=False,
                                     default_freeform_answer="later", suppress_output=False))
    assert client.frames == [{f"Q {text}?": text}]  # the answer keys stay exact
    return console.file.getvalue()


def on_toolkit_screen(start, *keys):
    """Runs the coroutine `start()` on a drawn toolkit screen, typing `keys`; returns (result, screen)."""
    screen = io.StringIO()
    output = Vt100_Output(screen, lambda: Size(rows=30, columns=120), term="xterm")

    async def run():
        running = asyncio.ensure_future(start())
        for key in keys:
            await asyncio.sleep(0.05)
            pipe.send_text(key)
        return await asyncio.wait_for(running, WAIT)

    with create_pipe_input() as pipe, create_app_session(input=pipe, output=output):
        return asyncio.run(run()), screen.getvalue()


def toolkit_form(text, tmp_path, monkeypatch):
    answers, screen = on_toolkit_screen(
        lambda: hd._prompt_and_answer_with_prompt_toolkit(ask_request(f"Q {text}?", text),
                                                          default_freeform_answer="later"), "\r")
    assert answers == {f"Q {text}?": text}
    return screen


def toolkit_picker(text, tmp_path, monkeypatch):
    for name in ("_stdin_is_interactive", "_stdout_supports_ansi", "_stdout_supports_unicode"):
        monkeypatch.setattr(hd, name, lambda: True)
    chosen, screen = on_toolkit_screen(
        lambda: hd._pick_saved_session(console=plain_console(), thread_shelf=saved_session(tmp_path, text),
                                       endpoint="ws://a", user_id="u1"), "\r")
    assert chosen == text
    return screen


def prompt_toolbar(text):
    [(_, shown)] = hd._build_prompt_toolbar_formatted(hd.InteractivePromptState("en", text, 0, False))
    return shown


def debug_line(text, capsys):
    from cli.wire_link import AgentWsV3Client, WireLinkConfig

    client = AgentWsV3Client(WireLinkConfig(base_url="ws://agent.test/v3", user_id="u1", user_token="tok",
                                            debug=True))
    client._debug_print_raw("RECV", text)
    client._debug_print_raw("RECV", text.encode())  # a binary frame: the cleaner of UTF-8 bytes
    return capsys.readouterr().out


# -- prose ---------------------------------------------------------------------------------------

def answer(text):
    return rendered({"type": "agent_message", "agent_message": text}) + rendered(
        {"type": "agent_message", "agent_message": text}, plain=True)


def commentary(text):
    return rendered(*stream("commentary", text)) + rendered(*stream("commentary", text), plain=True)


def agent_thinking(text):
    # The notice printed once, and the live status line that sweeps it.
    r, out = renderer()
    r.render_message({"type": "agent_thinking", "step_index": 2, "message": text})
    return out.text() + "\n" + r._format_thinking_status_text().plain


def thinking_stream(text):
    # Live, the stream's newest words under the status; once done, the one-row preview; in plain
    # output, the stream itself.
    r, out = renderer()
    start, delta, done = stream("thinking_commentary", text, thinking_time=3)
    r.render_message(start)
    r.render_message(delta)
    live = r._format_thinking_status_text().plain
    r.render_message(done)
    return live + "\n" + out.text() + rendered(start, delta, done, plain=True)


LABELS = {"file name": file_name, "step title": step_title, "recommended question": recommended_question,
          "error line": error_line, "prompt toolbar": prompt_toolbar}
LABELS_WITH_FILES = {"line picker": line_picker, "toolkit picker": toolkit_picker, "line form": line_form,
                     "toolkit form": toolkit_form}
PROSE = {"answer": answer, "commentary": commentary, "agent_thinking": agent_thinking,
         "thinking stream": thinking_stream}


def shown(kind, text, request):
    if kind in LABELS:
        return LABELS[kind](text)
    if kind in LABELS_WITH_FILES:
        return LABELS_WITH_FILES[kind](text, request.getfixturevalue("tmp_path"),
                                       request.getfixturevalue("monkeypatch"))
    if kind == "debug line":
        return debug_line(text, request.getfixturevalue("capsys"))
    return PROSE[kind](text)


@pytest.mark.parametrize("char", BIDI.values(), ids=BIDI.keys())
@pytest.mark.parametrize("kind", [*LABELS, *LABELS_WITH_FILES, "debug line"])
def test_a_label_shows_no_bidirectional_control(request, kind, char):
    output = shown(kind, f"invoice{char}gpj", request)
    assert char not in output
    assert "invoicegpj" in output


@pytest.mark.parametrize("char", BIDI.values(), ids=BIDI.keys())
@pytest.mark.parametrize("kind", PROSE)
def test_prose_keeps_every_bidirectional_control(request, kind, char):
    output = shown(kind, f"Total {char}\u05e9\u05dc\u05d5\u05dd 42 done", request)
    assert f"Total {char}\u05e9\u05dc\u05d5\u05dd 42 done" in output
