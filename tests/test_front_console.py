"""Console set-up, terminal capability tests, value helpers, notices and the plain line reader."""
import ctypes

import pytest
from rich.console import Console

from cli import helm_desk as hd


class FakeStream:
    """A text stream whose terminal answer, encoding and reconfigure behaviour a test chooses."""

    def __init__(self, *, tty=False, encoding="utf-8", reconfigure="ok", lines=()):
        self._tty = tty
        self.encoding = encoding
        self.written = []
        self.reconfigured = []
        self._lines = list(lines)
        if reconfigure == "ok":
            self.reconfigure = self._reconfigure
        elif reconfigure == "no-errors-kw":
            self.reconfigure = self._reconfigure_no_errors
        elif reconfigure == "fails":
            self.reconfigure = self._reconfigure_fails
        elif reconfigure == "not-callable":
            self.reconfigure = 42

    def _reconfigure(self, **kw):
        self.reconfigured.append(kw)

    def _reconfigure_no_errors(self, encoding=None):
        self.reconfigured.append({"encoding": encoding})

    def _reconfigure_fails(self, **kw):
        raise ValueError("closed")

    def isatty(self):
        if self._tty == "raise":
            raise ValueError("I/O operation on closed file")
        return self._tty

    def write(self, text):
        self.written.append(text)
        return len(text)

    def flush(self):
        pass

    def readline(self):
        return self._lines.pop(0) if self._lines else ""


@pytest.mark.parametrize("value,expected", [
    (" YES ", True), ("On", True), ("1", True), ("true", True), ("\tyes\n", True),
    ("0", False), ("no", False), ("2", False), ("", False), (None, False), ("x", False),
])
def test_is_truthy_env(value, expected):
    assert hd._is_truthy_env(value) is expected


def test_is_truthy_env_refuses_non_text():
    with pytest.raises(TypeError):
        hd._is_truthy_env(1)


@pytest.mark.parametrize("value,expected", [
    (None, None), ("", None), ("   ", None), ("\u3000\n", None), ("  abc ", "abc"), (5, "5"),
    (False, "False"), (1.5, "1.5"),
])
def test_clean_optional_str(value, expected):
    assert hd._clean_optional_str(value) == expected


def test_module_flags_start_false():
    # Importing the module (as the tests do) runs no console set-up.
    assert hd._WINDOWS_UTF8_STREAMS_CONFIGURED is False
    assert hd._WINDOWS_VT_ENABLED is False


@pytest.mark.parametrize("kind,result,calls", [
    ("ok", True, [{"encoding": "utf-8", "errors": "replace"}]),
    ("no-errors-kw", True, [{"encoding": "utf-8"}]),
    ("fails", False, []),
    ("missing", False, []),
    ("not-callable", False, []),
])
def test_reconfigure_utf8_stream(kind, result, calls):
    stream = FakeStream(reconfigure=kind)
    assert hd._reconfigure_utf8_stream(stream) is result
    assert stream.reconfigured == calls


def test_reconfigure_none_stream():
    assert hd._reconfigure_utf8_stream(None) is False


@pytest.mark.parametrize("kinds,expected", [
    (("missing", "missing", "missing"), False),
    (("missing", "missing", "ok"), True),
    (("fails", "no-errors-kw", "missing"), True),
])
def test_initialize_console_runtime_tries_all_streams(monkeypatch, kinds, expected):
    streams = [FakeStream(reconfigure=k) for k in kinds]
    for name, stream in zip(("stdin", "stdout", "stderr"), streams):
        monkeypatch.setattr(f"sys.{name}", stream)
    monkeypatch.setattr(hd, "_WINDOWS_UTF8_STREAMS_CONFIGURED", False)
    monkeypatch.setattr(hd, "_WINDOWS_VT_ENABLED", False)
    monkeypatch.setattr(hd, "_is_windows_runtime", lambda: False)
    hd._initialize_console_runtime()
    assert hd._WINDOWS_UTF8_STREAMS_CONFIGURED is expected
    assert hd._WINDOWS_VT_ENABLED is False


class FakeKernel32:
    """kernel32 stand-in: console modes per handle; records every call."""

    def __init__(self, modes, *, accept=True, code_page_error=False):
        self.modes = dict(modes)  # std handle number -> mode, or None for an unusable handle
        self.accept = accept
        self.code_page_error = code_page_error
        self.calls = []

    def SetConsoleOutputCP(self, cp):
        self.calls.append(("SetConsoleOutputCP", cp))
        if self.code_page_error:
            raise OSError("no console")

    def SetConsoleCP(self, cp):
        self.calls.append(("SetConsoleCP", cp))
        if self.code_page_error:
            raise OSError("no console")

    def GetStdHandle(self, number):
        self.calls.append(("GetStdHandle", number))
        mode = self.modes.get(number)
        return -1 if mode is None else 1000 + abs(number)

    def GetConsoleMode(self, handle, ref):
        self.calls.append(("GetConsoleMode", handle))
        mode = self.modes.get(-(handle - 1000))
        if mode is None or mode == "fail":
            return 0
        assert isinstance(ref._obj, ctypes.c_uint32)
        ref._obj.value = mode
        return 1

    def SetConsoleMode(self, handle, mode):
        self.calls.append(("SetConsoleMode", handle, mode))
        return 1 if self.accept else 0


@pytest.mark.parametrize("mode,accept,result,written", [
    (0x0, True, True, 0x5),
    (0x2, True, True, 0x7),
    (0x5, True, True, None),      # already set: nothing written, success
    (0x0, False, False, 0x5),     # console refuses
    ("fail", True, False, None),  # mode cannot be read
    (None, True, False, None),    # no usable handle
])
def test_enable_windows_vt_mode(mode, accept, result, written):
    k = FakeKernel32({-11: mode}, accept=accept)
    assert hd._enable_windows_vt_mode(k, -11) is result
    sets = [c for c in k.calls if c[0] == "SetConsoleMode"]
    assert sets == ([] if written is None else [("SetConsoleMode", 1011, written)])


def test_enable_windows_vt_mode_without_library():
    assert hd._enable_windows_vt_mode(None, -11) is False


@pytest.mark.parametrize("stdout_mode,stderr_mode,encoding,code_page_error,vt,stderr_touched,utf8", [
    (0x0, 0x0, "cp1252", True, True, False, False),      # stdout accepts: stderr's mode is not touched
    (None, 0x1, "cp1252", True, True, True, False),      # no stdout console: stderr decides
    ("fail", "fail", "cp1252", True, False, True, False),
    (0x5, None, "UTF-8", False, True, False, True),      # a UTF-8 console with VT already on
])
def test_initialize_console_runtime_on_windows(monkeypatch, stdout_mode, stderr_mode, encoding, code_page_error, vt,
                                               stderr_touched, utf8):
    k = FakeKernel32({-11: stdout_mode, -12: stderr_mode}, code_page_error=code_page_error)
    for name in ("stdin", "stdout", "stderr"):
        monkeypatch.setattr(f"sys.{name}", FakeStream(reconfigure="missing", encoding=encoding))
    monkeypatch.setattr(hd, "_WINDOWS_UTF8_STREAMS_CONFIGURED", False)
    monkeypatch.setattr(hd, "_WINDOWS_VT_ENABLED", False)
    monkeypatch.setattr(hd, "_is_windows_runtime", lambda: True)
    monkeypatch.setattr(hd, "_get_windows_kernel32", lambda: k)
    hd._initialize_console_runtime()
    assert ("SetConsoleOutputCP", 65001) in k.calls and ("SetConsoleCP", 65001) in k.calls
    assert hd._WINDOWS_VT_ENABLED is vt
    assert (("GetStdHandle", -12) in k.calls) is stderr_touched
    assert hd._WINDOWS_UTF8_STREAMS_CONFIGURED is utf8  # streams that are UTF-8 already count


def test_kernel32_is_not_loaded_off_windows(monkeypatch):
    monkeypatch.setattr(hd, "_is_windows_runtime", lambda: False)
    assert hd._get_windows_kernel32() is None


@pytest.mark.parametrize("stdin,expected", [
    (FakeStream(tty=True), True), (FakeStream(tty=False), False), (FakeStream(tty="raise"), False),
    (None, False),
])
def test_stdin_is_interactive(monkeypatch, stdin, expected):
    monkeypatch.setattr("sys.stdin", stdin)
    assert hd._stdin_is_interactive() is expected


@pytest.mark.parametrize("flag,encoding,expected", [
    (True, "ascii", True), (False, "UTF-8", True), (False, "cp1252", False), (False, None, False),
])
def test_stdout_supports_unicode(monkeypatch, flag, encoding, expected):
    monkeypatch.setattr(hd, "_WINDOWS_UTF8_STREAMS_CONFIGURED", flag)
    monkeypatch.setattr("sys.stdout", FakeStream(encoding=encoding))
    assert hd._stdout_supports_unicode() is expected


@pytest.mark.parametrize("tty,env,windows,vt,expected", [
    (False, {"TERM": "xterm-256color"}, False, False, False),  # redirected: TERM does not matter
    ("raise", {}, False, False, False),
    (True, {}, False, False, True),
    (True, {"NO_COLOR": "1"}, False, False, False),
    (True, {"NO_COLOR": "x"}, False, False, True),           # only truthy words switch colour off
    (True, {}, True, True, True),
    (True, {}, True, False, False),
    (True, {"WT_SESSION": "abc"}, True, False, True),
    (True, {"ConEmuANSI": "ON"}, True, False, True),
    (True, {"TERM": ""}, True, False, False),
    # A dumb terminal shows text only, whatever else holds.
    (True, {"TERM": "dumb"}, False, False, False),
    (True, {"TERM": " Unknown "}, False, False, False),
    (True, {"TERM": "dumb"}, True, True, False),
    (True, {"TERM": "xterm-256color"}, False, False, True),
])
def test_stdout_supports_ansi(monkeypatch, tty, env, windows, vt, expected):
    for name in ("TERM", "WT_SESSION", "ANSICON", "ConEmuANSI", "TERM_PROGRAM", "NO_COLOR"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr("sys.stdout", FakeStream(tty=tty))
    monkeypatch.setattr(hd, "_is_windows_runtime", lambda: windows)
    monkeypatch.setattr(hd, "_WINDOWS_VT_ENABLED", vt)
    assert hd._stdout_supports_ansi() is expected


@pytest.mark.parametrize("plain,tty,no_color,expect_color", [
    (True, True, None, False),
    (False, True, None, True),
    (False, False, None, False),
    (False, True, "1", False),
    (False, True, "x", True),
])
def test_build_console(monkeypatch, plain, tty, no_color, expect_color):
    monkeypatch.delenv("NO_COLOR", raising=False)
    if no_color is not None:
        monkeypatch.setenv("NO_COLOR", no_color)
    monkeypatch.setattr("sys.stdout", FakeStream(tty=tty))
    console = hd._build_console(plain_output=plain)
    assert isinstance(console, Console)
    assert console.soft_wrap is True
    if expect_color:
        assert console.no_color is False and console.is_terminal and console.color_system is not None
    else:
        assert console.no_color is True and console.color_system is None
        assert console.is_terminal is False


@pytest.mark.parametrize("columns,width", [("0", 80), ("37", 37)])
def test_build_console_never_has_zero_width(monkeypatch, columns, width):
    # A launcher's COLUMNS=0 must not make every line of output vanish.
    monkeypatch.setenv("COLUMNS", columns)
    console = hd._build_console(plain_output=True)
    assert console.width == width
    with console.capture() as captured:
        console.print("still shown")
    assert captured.get() == "still shown\n"


def test_build_console_is_keyword_only():
    with pytest.raises(TypeError):
        hd._build_console(True)


class Recorder:
    def __init__(self, no_color=None):
        if no_color is not None:
            self.no_color = no_color
        self.printed = []

    def print(self, *args):
        self.printed.append(args)


@pytest.mark.parametrize("no_color,style,expected", [
    (False, "yellow", "[yellow]Bye[/yellow]"),
    (False, "", "Bye"),
    (False, None, "Bye"),
    (True, "yellow", "Bye"),
    (None, "bold red", "[bold red]Bye[/bold red]"),  # a console without no_color counts as coloured
])
def test_print_console_notice(no_color, style, expected):
    console = Recorder(no_color)
    hd._print_console_notice(console, "Bye", style=style)
    assert console.printed == [(expected,)]


def test_print_console_notice_refuses_non_text():
    with pytest.raises(TypeError):
        hd._print_console_notice(Recorder(False), 5)
    with pytest.raises(TypeError):
        hd._print_console_notice(Recorder(False), "x", style=1)
    with pytest.raises(TypeError):
        hd._print_console_notice(Recorder(False), "x", "yellow")  # style is keyword-only


@pytest.mark.parametrize("lines,kwargs,written,result", [
    (["hello\r\n"], {}, ["\n> "], "hello"),
    (["\n"], {}, ["\n> "], ""),
    (["a b \r\r\n"], {"prompt": "? "}, ["? "], "a b "),
    (["x"], {"placeholder": "Type here"}, ["\nType here\n", "\n> "], "x"),
    (["x\n"], {"placeholder": ""}, ["\n> "], "x"),
])
def test_read_raw_shell_input(monkeypatch, lines, kwargs, written, result):
    out = FakeStream()
    monkeypatch.setattr("sys.stdout", out)
    monkeypatch.setattr("sys.stdin", FakeStream(lines=lines))
    assert hd._read_raw_shell_input(**kwargs) == result
    assert "".join(out.written) == "".join(written)


def test_read_raw_shell_input_end_of_input(monkeypatch):
    monkeypatch.setattr("sys.stdout", FakeStream())
    monkeypatch.setattr("sys.stdin", FakeStream(lines=[]))
    with pytest.raises(EOFError):
        hd._read_raw_shell_input("> ", None)
