"""Fixtures for the user service and the browser stand-in.

- `user_service`: a running `kit.user_service.UserService` (stopped after the test).
- `user_service_env`: the same service, with ORVELO_OAUTH_BASE_URL and ORVELO_FRONTEND pointing at
  it in this test's environment (subprocesses started from the test inherit them).
- `browser`: a `kit.browser.Browser` installed as BROWSER in this test's environment (also for the
  in-process webbrowser module, whose cached browser list is reset); it only records URLs.
  `browser_login` is the same, but the stand-in also visits the page, which completes a browser login
  against the user service.
- `saved_login`: `kit.saved_login.save_login` for this test's HOME: `saved_login(service, user, ...)`
  writes ~/.orvelo/auth.json and returns what it wrote.
- `auth_file` (autouse): cli.oauth reads its credentials path once, at import; this points it at
  this test's HOME (~/.orvelo/auth.json) and returns that path. Does nothing when cli.oauth is not
  built.
"""
from __future__ import annotations

import webbrowser

import pytest

from kit.browser import Browser
from kit.saved_login import save_login
from kit.user_service import UserService


@pytest.fixture(autouse=True)
def auth_file(isolated_home, monkeypatch):
    path = isolated_home / ".orvelo" / "auth.json"
    try:
        import cli.oauth as oauth
    except ImportError:
        return path
    monkeypatch.setattr(oauth, "AUTH_FILE_PATH", path)
    return path


@pytest.fixture
def saved_login(isolated_home):
    def save(service, user="u-1", **tokens):
        return save_login(isolated_home, service, user, **tokens)
    return save


@pytest.fixture
def user_service():
    with UserService() as service:
        yield service


@pytest.fixture
def user_service_env(user_service, monkeypatch):
    for name, value in user_service.env().items():
        monkeypatch.setenv(name, value)
    return user_service


def _install(browser: Browser, monkeypatch) -> Browser:
    for name, value in browser.env().items():
        monkeypatch.setenv(name, value)
    # webbrowser reads BROWSER once per process; make it read this test's value.
    monkeypatch.setattr(webbrowser, "_tryorder", None)
    monkeypatch.setattr(webbrowser, "_browsers", {})
    monkeypatch.setattr(webbrowser, "_os_preferred_browser", None, raising=False)
    return browser


@pytest.fixture
def browser(tmp_path, monkeypatch):
    return _install(Browser(tmp_path / "browser"), monkeypatch)


@pytest.fixture
def browser_login(tmp_path, monkeypatch):
    return _install(Browser(tmp_path / "browser", visit=True), monkeypatch)
