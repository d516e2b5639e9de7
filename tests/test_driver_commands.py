"""Slash commands, in process: a real renderer on a captured console and a real agent client
connected to the scripted agent."""
import asyncio

import pytest

from cli import helm_desk as hd
from cli.thread_shelf import OrveloThreadShelf
from cli.wire_link import AgentWsV3Client, WireLinkConfig
from kit.render_capture import make_renderer
from kit.scripted_agent import metadata


@pytest.mark.parametrize("raw, expected", [
    ("/attach   my file.txt", ("/attach", "my file.txt")),
    ("/help", ("/help", "")),
    ("/attach\tfile", ("/attach\tfile", "")),
    ("/resume  a b ", ("/resume", "a b")),
])
def test_split_shell_command(raw, expected):
    assert hd._split_shell_command(raw) == expected


class Shell:
    """The driver's objects for one command, as the input loop passes them."""

    def __init__(self, agent=None, *, plain=False, show_banner=True, rerender=True, debug=False, wheel=None):
        self.renderer, self.out = make_renderer(plain=plain)
        self.console = self.renderer.console
        self.client = AgentWsV3Client(WireLinkConfig(base_url=agent.url if agent else "ws://127.0.0.1:9/x",
                                                     user_id="u1", user_token="tok"))
        self.cfg = {"url": "ws://x", "user_id": None, "language": "en", "wheel_server_url": wheel or "http://127.0.0.1:9"}
        self.pending = []
        self.reconnects = []
        self.options = dict(show_banner=show_banner, rerender=rerender, debug=debug)

    def before_reconnect(self, *, expect_history):
        self.reconnects.append(expect_history)

    async def run(self, raw):
        self.stop = asyncio.Event()
        return await hd._handle_interactive_command(
            raw, console=self.console, renderer=self.renderer, client=self.client,
            thread_shelf=OrveloThreadShelf(), cfg=self.cfg, hide_session_details=False,
            show_shell_banner=self.options["show_banner"], pending_attachments=self.pending, stop_event=self.stop,
            debug=self.options["debug"], before_reconnect=self.before_reconnect,
            rerender_shell_banner_on_reconnect=self.options["rerender"])


def run_lines(shell, *lines):
    async def go():
        return [await shell.run(line) for line in lines]
    return asyncio.run(go())


@pytest.mark.parametrize("line", ["hello /help", "/HELP", "/helpme", "/attach\tx", "/nosuch"])
def test_lines_that_are_not_commands(line):
    shell = Shell(plain=True)
    assert run_lines(shell, line) == [False]
    assert shell.out.plain() == ""


def test_quit_sets_stop_and_prints_nothing():
    shell = Shell(plain=True)
    async def go():
        handled = await shell.run("/quit now")
        return handled, shell.stop.is_set()
    assert asyncio.run(go()) == (True, True)
    assert shell.out.plain() == ""


def test_attachment_queue_commands():
    shell = Shell(plain=True)
    results = run_lines(shell, "/attach   a [b] c.txt", "/attach second", "/detach 0", "/detach -1", "/detach 3",
                        "/detach 1.5", "/detach one", "/detach 1", "/attachments", "/detach ALL", "/detach all")
    assert all(results)
    assert shell.out.lines() == [
        "queued attachment #1: a [b] c.txt", "queued attachment #2: second",
        "attachment index out of range", "attachment index out of range", "attachment index out of range",
        "Usage: /detach <index|all>", "Usage: /detach <index|all>",
        "removed attachment a [b] c.txt",
        "Queued attachments", "  1. second",
        "cleared queued attachments", "cleared queued attachments",
    ]
    assert shell.pending == []


@pytest.mark.parametrize("show_banner", [False, True])
def test_thread_without_binding_and_clear(show_banner):
    shell = Shell(show_banner=show_banner)  # the configuration has no user id
    run_lines(shell, "/thread", "/clear")
    assert shell.out.lines()[0] == "thread_id=(not yet assigned)"
    assert ("Orvelo" in shell.out.plain()) is show_banner


def test_thread_shows_a_service_thread_id_as_text(start_agent):
    agent = start_agent([[metadata(thread_id="t-[b]7\x1b[31m\x07")]])
    shell = Shell(agent)

    async def go():
        await shell.client.connect()
        shell.client.apply_metadata(await shell.client.incoming_queue.get())  # as the receive loop does
        await shell.run("/thread")
        await shell.client.close(send_terminate=False)

    asyncio.run(go())
    assert shell.out.lines()[0] == "thread_id=t-[b]7"
    assert "\x1b[31m" not in shell.out.text() and "\x07" not in shell.out.text()


def test_resume_without_saved_sessions_does_nothing_else(start_agent):
    agent = start_agent([[metadata()]])
    shell = Shell(agent)
    assert run_lines(shell, "/resume") == [True]
    assert "No saved sessions found." in shell.out.plain()
    assert shell.reconnects == [] and agent.connections == []


def test_new_and_resume_reconnect_with_notices(start_agent):
    agent = start_agent([[metadata()]])
    shell = Shell(agent, rerender=False)  # prompt shell in use: no clear, no banner

    async def go():
        await shell.client.connect()
        await shell.run("/new")
        fresh = shell.client.thread_id
        await shell.run("/resume t-unknown")
        bound = shell.client.thread_id
        await shell.client.close()
        return fresh, bound

    fresh, bound = asyncio.run(go())
    text = shell.out.plain()
    assert f"started fresh session {fresh}" in text
    assert "resuming thread t-unknown" in text
    assert bound == "t-unknown" and agent.connections[2].params["thread_id"] == "t-unknown"
    assert shell.reconnects == [False, True]
    assert "Orvelo" not in text  # no banner redrawn


def test_interrupt_sends_a_frame_and_fails_without_a_connection(start_agent):
    agent = start_agent([[metadata()]])
    shell = Shell(agent)

    async def go():
        with pytest.raises(RuntimeError, match="not connected"):
            await shell.run("/interrupt")
        await shell.client.connect()
        handled = await shell.run("/interrupt")
        await shell.client.close(send_terminate=False)
        return handled

    assert asyncio.run(go()) is True
    assert agent.wait_frames(1) == [{"type": "interrupt"}]


@pytest.mark.parametrize("debug", [False, True])
def test_failed_upgrade_is_shown_and_handled(debug, monkeypatch):
    def failing_upgrade(url, console):
        raise RuntimeError("")
    monkeypatch.setattr(hd, "_self_upgrade", failing_upgrade)
    shell = Shell(plain=True, debug=debug)
    assert run_lines(shell, "/upgrade") == [True]
    text = shell.out.plain()
    assert "Upgrade failed." in text
    assert "Check the wheel server URL and network connectivity, then retry." in text
    assert ("RuntimeError" in text) is debug
