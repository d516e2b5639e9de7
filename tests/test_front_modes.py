"""Run-mode decisions: prompt shell, non-interactive, plain output, idle finish, hidden details,
render profile, and the OpenClaw Feishu/Lark caller rule."""
import collections
import types

import pytest

from cli import helm_desk as hd


class Stream:
    def __init__(self, tty, encoding="utf-8"):
        self._tty = tty
        self.encoding = encoding

    def isatty(self):
        if self._tty == "raise":
            raise ValueError("closed")
        return self._tty

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def make_args(**overrides):
    return hd.parse_args([]) if not overrides else types.SimpleNamespace(
        **{**vars(hd.parse_args([])), **overrides})


@pytest.fixture
def terminal(monkeypatch):
    """Set up the terminal a decision sees: terminal(stdin_tty, stdout_tty, encoding)."""
    for name in ("TERM", "NO_COLOR", "ORVELO_DISABLE_PROMPT_SHELL", "ORVELO_ENABLE_PROMPT_SHELL"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(hd, "_WINDOWS_UTF8_STREAMS_CONFIGURED", False)
    monkeypatch.setattr(hd, "_is_windows_runtime", lambda: False)

    def set_up(stdin_tty=True, stdout_tty=True, encoding="utf-8"):
        monkeypatch.setattr("sys.stdin", Stream(stdin_tty))
        monkeypatch.setattr("sys.stdout", Stream(stdout_tty, encoding))
    return set_up


@pytest.mark.parametrize("payload", [
    {"channel": "FeiShu"},
    {"platform_name": "OpenClaw"},
    {"source_channel": "openclaw_feishu"},
    {"outer": {"platform": "lark"}},
    [{"x": 1}, {"client": "openclaw"}],
    "OpenClaw via Lark",
    "see channel:feishu",
    {"note": "openclaw on some channel"},
    collections.OrderedDict(source="openclaw"),
    ({"channel": "lark"},),
])
def test_openclaw_feishu_payloads(payload):
    assert hd._config_indicates_openclaw_feishu(payload) is True


@pytest.mark.parametrize("payload", [
    None, {}, {"source": "openclaw-bridge"}, {"openclaw_feishu": 1}, {"openclaw_feishu": None},
    {"channel": ["feishu"]}, "feishu", "openclaw", 42, True, {"channel": None},
])
def test_payloads_that_are_not_openclaw_feishu(payload):
    assert hd._config_indicates_openclaw_feishu(payload) is False


def test_openclaw_rule_on_too_deep_payload_reports_an_error():
    payload = current = {}
    for _ in range(100_000):
        current["a"] = {}
        current = current["a"]
    with pytest.raises(RecursionError):
        hd._config_indicates_openclaw_feishu(payload)
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        hd._config_indicates_openclaw_feishu(cyclic)


@pytest.mark.parametrize("flag,env,payload,expected", [
    (False, {}, None, False),
    (True, {}, None, True),
    (False, {"HELM_DESK_HIDE_SESSION_DETAILS": " yes"}, None, True),
    (False, {"HELM_DESK_HIDE_SESSION_DETAILS": "0"}, None, False),
    (False, {}, {"channel": "lark"}, True),
    (False, {"FEISHU_APP_ID": ""}, None, False),
    (False, {"RUNNING_IN_LARK": "1"}, None, True),
    (False, {"LARK_SOMETHING_ELSE": "v"}, None, True),
    (False, {"FEISHU_X": ""}, None, False),
])
def test_should_hide_session_details(monkeypatch, flag, env, payload, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    args = make_args(hide_session_details=flag)
    assert hd._should_hide_session_details(args, payload) is expected


def test_prompt_shell_disable_wins(monkeypatch, terminal):
    terminal()
    monkeypatch.setenv("ORVELO_DISABLE_PROMPT_SHELL", "on")
    monkeypatch.setenv("ORVELO_ENABLE_PROMPT_SHELL", "1")
    assert hd._should_use_prompt_shell(make_args(prompt_shell=True)) is False


@pytest.mark.parametrize("flag,enable", [(True, None), (False, "TRUE")])
def test_prompt_shell_forced_on_ignores_terminal(monkeypatch, terminal, flag, enable):
    terminal(stdin_tty=False, stdout_tty=False, encoding="ascii")
    if enable:
        monkeypatch.setenv("ORVELO_ENABLE_PROMPT_SHELL", enable)
    calls = []
    monkeypatch.setattr(hd, "_load_prompt_toolkit_components", lambda: calls.append(1) or {})
    assert hd._should_use_prompt_shell(make_args(prompt_shell=flag)) is True
    assert calls == []


@pytest.mark.parametrize("stdin_tty,stdout_tty,encoding,no_color,loader,expected,loader_called", [
    (True, True, "utf-8", None, {}, True, True),
    (True, True, "utf-8", None, None, False, True),
    (False, True, "utf-8", None, {}, False, False),
    (True, False, "utf-8", None, {}, False, False),
    (True, True, "ascii", None, {}, False, False),
    (True, True, "utf-8", "1", {}, False, False),
])
def test_prompt_shell_from_terminal(monkeypatch, terminal, stdin_tty, stdout_tty, encoding, no_color,
                                    loader, expected, loader_called):
    terminal(stdin_tty, stdout_tty, encoding)
    if no_color:
        monkeypatch.setenv("NO_COLOR", no_color)
    calls = []
    monkeypatch.setattr(hd, "_load_prompt_toolkit_components", lambda: calls.append(1) or loader)
    assert hd._should_use_prompt_shell(make_args()) is expected
    assert bool(calls) is loader_called


@pytest.mark.parametrize("capability", ["_stdin_is_interactive", "_stdout_supports_ansi", "_stdout_supports_unicode"])
def test_decisions_follow_a_replaced_capability_test(monkeypatch, terminal, capability):
    # The capability tests are read through the module by every decision, so a stand-in that denies
    # one on a capable terminal changes each decision that depends on it.
    terminal()
    monkeypatch.setattr(hd, "_load_prompt_toolkit_components", lambda: {})
    args = make_args()
    assert hd._should_use_prompt_shell(args) is True
    monkeypatch.setattr(hd, capability, lambda: False)
    assert hd._should_use_prompt_shell(args) is False
    assert hd._should_use_non_interactive(args, None) is (capability == "_stdin_is_interactive")
    assert hd._should_use_plain_output(args, None) is (capability == "_stdout_supports_unicode")


def test_a_removed_seam_is_a_clear_attribute_error(monkeypatch, terminal):
    terminal()
    monkeypatch.delattr(hd, "_stdin_is_interactive")
    with pytest.raises(AttributeError, match="module 'cli.helm_desk' has no attribute '_stdin_is_interactive'"):
        hd._should_use_non_interactive(make_args(), None)


def test_prompt_shell_reads_missing_attribute_as_false(terminal, monkeypatch):
    terminal(stdin_tty=False)
    assert hd._should_use_prompt_shell(types.SimpleNamespace()) is False


@pytest.mark.parametrize("query,expected", [(None, False), ("", False), ("  \t", False), (" hi ", True)])
def test_is_one_shot_query(query, expected):
    assert hd._is_one_shot_query(make_args(query=query)) is expected
    assert hd._is_one_shot_query(types.SimpleNamespace()) is False


@pytest.mark.parametrize("flag,query,payload,stdin_tty,expected", [
    (False, None, None, True, False),
    (True, None, None, True, True),
    (False, "hi", None, True, True),
    (False, "   ", None, True, False),
    (False, None, {"channel": "feishu"}, True, True),
    (False, None, None, False, True),
    (False, None, None, "raise", True),
])
def test_should_use_non_interactive(terminal, flag, query, payload, stdin_tty, expected):
    terminal(stdin_tty=stdin_tty)
    args = make_args(non_interactive=flag, query=query)
    assert hd._should_use_non_interactive(args, payload) is expected


@pytest.mark.parametrize("flag,payload,stdout_tty,encoding,utf8_flag,expected", [
    (False, None, True, "utf-8", False, False),
    (True, None, True, "utf-8", False, True),
    (False, {"client": "openclaw"}, True, "utf-8", False, True),
    (False, None, True, "ascii", False, True),
    (False, None, True, "ascii", True, False),
    (False, None, False, "utf-8", False, True),
    (False, None, "raise", "utf-8", False, True),
])
def test_should_use_plain_output(monkeypatch, terminal, flag, payload, stdout_tty, encoding, utf8_flag,
                                 expected):
    terminal(stdout_tty=stdout_tty, encoding=encoding)
    monkeypatch.setattr(hd, "_WINDOWS_UTF8_STREAMS_CONFIGURED", utf8_flag)
    assert hd._should_use_plain_output(make_args(plain_output=flag), payload) is expected


def test_redirected_stdin_with_terminal_stdout(terminal, monkeypatch):
    terminal(stdin_tty=False, stdout_tty=True)
    monkeypatch.setattr(hd, "_load_prompt_toolkit_components", lambda: {})
    args = make_args()
    assert hd._should_use_non_interactive(args, None) is True
    assert hd._should_use_plain_output(args, None) is False
    assert hd._should_use_prompt_shell(args) is False


def test_required_attributes_must_be_present():
    empty = types.SimpleNamespace()
    for decision in (hd._should_use_non_interactive, hd._should_use_plain_output,
                     hd._should_hide_session_details):
        with pytest.raises(AttributeError):
            decision(empty, None)
    with pytest.raises(AttributeError):
        hd._resolve_idle_finish_seconds(empty, non_interactive=False)


@pytest.mark.parametrize("value,expected", [
    (None, 0.0), (2.5, 2.5), (-5, 0.0), (0, 0.0), (float("nan"), 0.0), ("3", 3.0), (7, 7.0),
])
def test_resolve_idle_finish_seconds(value, expected):
    for non_interactive in (True, False):
        result = hd._resolve_idle_finish_seconds(make_args(idle_finish_seconds=value),
                                                 non_interactive=non_interactive)
        assert type(result) is float and result == expected


def test_idle_finish_rejects_text_that_is_not_a_number():
    with pytest.raises(ValueError):
        hd._resolve_idle_finish_seconds(make_args(idle_finish_seconds="soon"), non_interactive=True)


def test_resolve_render_profile():
    assert hd._resolve_render_profile(plain_output=True) == "im" == hd.RENDER_PROFILE_IM
    assert hd._resolve_render_profile(plain_output=False) == "terminal" == hd.RENDER_PROFILE_TERMINAL
    with pytest.raises(TypeError):
        hd._resolve_render_profile(True)
