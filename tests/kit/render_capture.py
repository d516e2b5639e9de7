"""Renderers that write to a captured console, for renderer tests.

    from kit.render_capture import make_renderer

    r, out = make_renderer()                    # rich output, terminal profile, 80 columns, UTF-8
    r, out = make_renderer(plain=True)          # plain output, instant-messaging profile
    r.render_message({"type": "complete"})
    out.text()    # everything written, escape sequences included
    out.plain()   # the same with escape sequences removed (what a reader sees)
    out.lines()   # plain() split into lines, trailing blanks of each line removed

Consoles are built the way the program builds them: soft wrapping; plain output has colour off
(`no_color`), no colour system and no forced terminal; rich output is a forced terminal with the
given colour system. `encoding` is what the console's stream reports as its encoding (the text
itself is always captured whole, so a test can see what the renderer dropped). `profile` defaults
to "im" with plain output and "terminal" otherwise, as the program chooses; any other
StreamRenderer keyword passes through.
"""
import io
import re

from rich.console import Console

_ANSI = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-_]")


class CaptureStream(io.StringIO):
    """A text stream that reports a chosen encoding and terminal state."""

    def __init__(self, encoding="utf-8", tty=False):
        super().__init__()
        self._encoding = encoding
        self._tty = tty

    @property
    def encoding(self):
        return self._encoding

    def isatty(self):
        return self._tty

    def text(self):
        return self.getvalue()

    def plain(self):
        return _ANSI.sub("", self.getvalue())

    def lines(self):
        return [line.rstrip() for line in self.plain().splitlines()]


def make_console(*, plain=False, width=80, encoding="utf-8", color_system="truecolor",
                 no_color=None, style=None):
    """A console on a CaptureStream; returns (console, stream). `style` is a base style for
    everything the console prints (the program's consoles have none)."""
    stream = CaptureStream(encoding=encoding, tty=not plain)
    if plain:
        console = Console(file=stream, width=width, soft_wrap=True, no_color=True,
                          force_terminal=False, color_system=None, style=style)
    else:
        console = Console(file=stream, width=width, soft_wrap=True, force_terminal=True,
                          color_system=color_system, no_color=bool(no_color), style=style)
    return console, stream


def make_renderer(*, plain=False, profile=None, width=80, encoding="utf-8",
                  color_system="truecolor", no_color=None, **renderer_kwargs):
    """A StreamRenderer on a captured console; returns (renderer, stream)."""
    from cli import renderer as renderer_module

    console, stream = make_console(plain=plain, width=width, encoding=encoding,
                                   color_system=color_system, no_color=no_color)
    if profile is None:
        profile = renderer_module.RENDER_PROFILE_IM if plain else renderer_module.RENDER_PROFILE_TERMINAL
    r = renderer_module.StreamRenderer(console, plain_output=plain, render_profile=profile,
                                       **renderer_kwargs)
    return r, stream
