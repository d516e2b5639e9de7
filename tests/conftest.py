"""Shared test set-up: which build of `cli` the tests import, an isolated HOME and a clean
environment for every test, and the kit's fixtures (tests/kit/fixtures_*.py)."""
import os
import pathlib
import signal
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"

# An in-place developer build (scripts/dev_build.sh) wins; otherwise the installed package is used,
# so the source folder (which holds no built modules) must not shadow it. The test-only bridge probe
# (`orvelo_bridge_probe`) is never installed: tests/kit/bridge_probe.py finds or builds it.
_INPLACE = any((ROOT / "cli").glob("*.so")) or any((ROOT / "cli").glob("*.pyd"))
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != ROOT]
if _INPLACE:
    sys.path.insert(0, str(ROOT))
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))

# Started as a background job, the suite inherits SIGINT and SIGQUIT ignored; under `nohup`, SIGHUP. An ignored
# signal stays ignored across exec, so every `orvelo` the suite starts would ignore it too, and the
# tests of that signal could not reach it. A signal the suite catches is back at its default in every
# child, however the kit starts it: Ctrl+C interrupts the suite as usual, and a hangup, a quit or SIGTERM
# the suite was told to ignore is still ignored here by a handler that does nothing.
def _ignore(signum, frame):
    pass


for _signum, _caught in ((signal.SIGINT, signal.default_int_handler),
                         (getattr(signal, "SIGHUP", None), _ignore), (getattr(signal, "SIGQUIT", None), _ignore),
                         (signal.SIGTERM, _ignore)):
    if _signum is not None and signal.getsignal(_signum) is signal.SIG_IGN:
        signal.signal(_signum, _caught)

pytest_plugins = sorted(f"kit.{p.stem}" for p in (TESTS / "kit").glob("fixtures_*.py"))

# Variables that change the program's behaviour; none leaks in from the developer's shell.
_ENV_PREFIXES = ("HELM_DESK_", "ORVELO_", "PROMPT_TOOLKIT_", "FEISHU", "LARK", "OPENCLAW")
_ENV_NAMES = ("USER_API_ROOT", "NO_COLOR", "BROWSER", "TERM_PROGRAM", "FORCE_COLOR", "COLUMNS", "LINES",
              "PYTHON_DOTENV_DISABLED")
# Every service address points at a closed port on this machine unless a test sets its own: no test
# ever looks a default host up or sends a token off the machine. Tests of the default table remove
# the variable they test.
CLOSED_PORT_ADDRESSES = {
    "ORVELO_OAUTH_BASE_URL": "http://127.0.0.1:9/orvelo/user/",
    "ORVELO_FRONTEND": "http://127.0.0.1:9",
    "HELM_DESK_URL": "ws://127.0.0.1:9/api/v2/agent/ws/v3",
    "HELM_DESK_FILE_API_URL": "http://127.0.0.1:9",
}


@pytest.fixture(autouse=True)
def isolated_home(tmp_path, monkeypatch):
    """A fresh HOME (so ~/.orvelo is a temp folder), working directory and environment per test, with
    the service addresses at a closed local port."""
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    for name in list(os.environ):
        if name.upper().startswith(_ENV_PREFIXES) or name in _ENV_NAMES:
            monkeypatch.delenv(name, raising=False)
    for name, value in CLOSED_PORT_ADDRESSES.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("USERPROFILE", str(home))
    if _INPLACE:
        monkeypatch.setenv("PYTHONPATH", str(ROOT))
    monkeypatch.chdir(work)
    return home
