"""`orvelo login` and `orvelo logout` as installed commands, against the kit's user service and
browser stand-in."""
import concurrent.futures
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

from kit.child_process import running
from kit.confined_home import KINDS, confined, skip_unless_confinement_works
from kit.fixtures_cli import orvelo_command, run_orvelo
from kit.odd_files import make_odd_file
from kit.open_files import wait_until_open
from kit.site_patch import site_patch_env
from kit.process_output import ProcessOutput
from kit.user_service import Reply, fail, ok

from cli import helm_desk as hd


def auth_file(home: pathlib.Path) -> pathlib.Path:
    return home / ".orvelo" / "auth.json"


def save_login(service, access, refresh, *, base_url=None, saved_at=None, expires_in=7200):
    hd.save_tokens(hd.OAuthTokens(
        access_token=access, refresh_token=refresh, expires_in=expires_in,
        saved_at=time.time() if saved_at is None else saved_at,
        oauth_base_url=base_url or service.base_url, client_id="orvelo-cli"))


def test_browser_login_then_already_logged_in(orvelo, user_service_env, browser_login, isolated_home):
    result = orvelo("login")
    assert result.returncode == 0, result
    lines = result.lines
    assert lines[0] == "Opening browser for login…"
    assert lines[1] == "If the browser did not open, copy this URL:"
    assert lines[2] == browser_login.urls[0] and lines[2].startswith(user_service_env.frontend_url)
    assert lines[-1] == "Login successful!  user_id=user-1"
    saved = json.loads(auth_file(isolated_home).read_text())
    assert saved["accessToken"] in user_service_env.access_tokens

    again = orvelo("login")
    assert again.returncode == 0, again
    assert again.lines == ["Already logged in.  user_id=user-1"]
    assert len(browser_login.urls) == 1  # no second browser


@pytest.mark.skipif(os.name == "nt", reason="named pipes are a POSIX facility")
def test_credentials_file_that_is_a_pipe_counts_as_no_login(orvelo, user_service_env, browser_login,
                                                             isolated_home):
    make_odd_file(auth_file(isolated_home), "fifo")
    result = orvelo("login", timeout=30)
    assert result.returncode == 0, result
    assert result.lines[-1] == "Login successful!  user_id=user-1"
    assert json.loads(auth_file(isolated_home).read_text())["accessToken"] in user_service_env.access_tokens


def test_debug_login_prints_poll_replies_with_masked_tokens(orvelo, user_service_env, browser_login,
                                                            isolated_home):
    result = orvelo("--debug", "login")
    assert result.returncode == 0, result
    polls = [line for line in result.lines if line.startswith("poll response: ")]
    assert polls
    last = json.loads(polls[-1][len("poll response: "):])
    assert last["data"]["accessToken"].endswith("…")
    saved = json.loads(auth_file(isolated_home).read_text())
    for token in (saved["accessToken"], saved["refreshToken"]):
        assert token not in result.stdout
        assert token[:8] + "…" in result.stdout


def test_debug_poll_replies_are_shown_as_sent_not_as_markup(orvelo, user_service_env, browser_login):
    access, refresh = user_service_env.issue_tokens("user-3")
    user_service_env.script("web/oauth/getTokenByCodeVerifier.do",
                            fail(425, "[red]pending[/red] [/x]"),
                            ok({"accessToken": access, "refreshToken": refresh, "expiresIn": 60}))
    result = orvelo("--debug", "login")
    assert result.returncode == 0, result
    polls = [line for line in result.lines if line.startswith("poll response: ")]
    assert json.loads(polls[0][len("poll response: "):]) == {"code": 425, "message": "[red]pending[/red] [/x]"}
    assert result.lines[-1] == "Login successful!  user_id=user-3"


@pytest.mark.parametrize("debug", [True, False], ids=["debug", "plain"])
def test_login_against_a_service_that_cannot_answer_says_so(orvelo, user_service_env, browser, tmp_path, debug):
    # A wrong user-service path: every check is answered 404. The failure line says so; --debug shows
    # that failure once, when it first comes.
    user_service_env.script("web/oauth/getTokenByCodeVerifier.do", Reply(status=404, body=b"not found"))
    result = orvelo(*(["--debug"] if debug else []), "login", env=short_login_wait(tmp_path), timeout=30)
    failed = f"the user service answered HTTP 404 to {user_service_env.url('web/oauth/getTokenByCodeVerifier.do')}"
    assert result.returncode == 1, result
    assert [line for line in result.lines if line.startswith("poll failed: ")] == [f"poll failed: {failed}"] * debug
    assert result.lines[-1] == (
        f"Login failed: Login timed out after 1s waiting for browser authorization (every check failed: {failed}). "
        "Please try again."), result


def test_login_without_debug_prints_no_poll_replies(orvelo, user_service_env, browser_login):
    result = orvelo("login")
    assert result.returncode == 0, result
    assert not any("poll response" in line for line in result.lines)


def test_failed_browser_login_exits_1(orvelo, user_service_env, browser_login, isolated_home):
    user_service_env.script("web/oauth/getTokenByCodeVerifier.do",
                            ok({"accessToken": "", "refreshToken": "r", "expiresIn": 60}))
    result = orvelo("login")
    assert result.returncode == 1, result
    assert result.lines[-1] == "Login failed: Token endpoint returned empty access token"
    assert "Traceback" not in result.stderr


def test_rejected_saved_token_is_refreshed(orvelo, user_service_env, browser, isolated_home):
    _, refresh = user_service_env.issue_tokens("user-7")
    save_login(user_service_env, "stale-access-token", refresh)
    result = orvelo("login")
    assert result.returncode == 0, result
    assert result.lines == ["Already logged in.  user_id=user-7"]
    assert browser.urls == []
    assert json.loads(auth_file(isolated_home).read_text())["accessToken"] != "stale-access-token"


def test_user_id_from_the_service_reaches_the_terminal_without_control_sequences(orvelo, user_service_env):
    access, refresh = user_service_env.issue_tokens("u\x1b[2J\x1b]0;t\x07[b]x")
    save_login(user_service_env, access, refresh)
    result = orvelo("login")
    assert result.returncode == 0, result
    assert result.lines == ["Already logged in.  user_id=u[b]x"]


def test_rejected_saved_token_without_refresh_goes_to_browser(orvelo, user_service_env, browser_login):
    save_login(user_service_env, "stale-access-token", "unknown-refresh")
    result = orvelo("login")
    assert result.returncode == 0, result
    assert result.lines[0] == "Opening browser for login…"
    assert result.lines[-1] == "Login successful!  user_id=user-1"


def test_unreachable_user_service_still_reports_logged_in(orvelo, isolated_home, user_service):
    dead = "http://127.0.0.1:9/orvelo/user/"
    save_login(user_service, "some-access-token", "r", base_url=dead)
    result = orvelo("login", env={"ORVELO_OAUTH_BASE_URL": dead})
    assert result.returncode == 0, result
    assert result.lines == ["Already logged in."]


def test_unreadable_credentials_file_leads_to_browser_login(orvelo, user_service_env, browser_login,
                                                            isolated_home):
    path = auth_file(isolated_home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\xff\xfe not json {")
    result = orvelo("login")
    assert result.returncode == 0, result
    assert "Traceback" not in result.stderr
    assert result.lines[-1] == "Login successful!  user_id=user-1"
    assert json.loads(path.read_text())["accessToken"] in user_service_env.access_tokens


def test_logout_twice(orvelo, user_service_env, isolated_home):
    save_login(user_service_env, "a", "r")
    first = orvelo("logout")
    assert (first.returncode, first.lines) == (
        0, ["Logged out successfully. Saved tokens have been removed."])
    assert not auth_file(isolated_home).exists()
    second = orvelo("logout")
    assert (second.returncode, second.lines) == (0, ["No saved tokens found — already logged out."])


def test_settings_error_ends_login_with_one_line(orvelo):
    result = orvelo("login", env={"ORVELO_OAUTH_BASE_URL": "   "})
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "orvelo login: OAuth base URL is empty\n"


def test_undeletable_credentials_end_logout_with_one_line(orvelo, isolated_home):
    auth_file(isolated_home).mkdir(parents=True)  # a folder where the file should be
    result = orvelo("logout")
    assert result.returncode == 1, result
    assert result.stderr.startswith("orvelo logout: ") and len(result.stderr.splitlines()) == 1


def test_login_address_is_shown_as_typed(orvelo, user_service_env, browser_login):
    # Brackets in the address are not console markup.
    frontend = user_service_env.frontend_url + "[b]x[/b]"
    result = orvelo("login", env={"ORVELO_FRONTEND": frontend})
    assert result.returncode == 0, result
    assert result.lines[2] == browser_login.urls[0] and result.lines[2].startswith(frontend)


def test_output_is_utf8_whatever_the_stream_encoding(orvelo):
    # The console set-up switches the standard streams to UTF-8 before anything is printed.
    result = orvelo("logout", env={"PYTHONIOENCODING": "ascii", "LC_ALL": "C"})
    assert (result.returncode, result.lines) == (0, ["No saved tokens found — already logged out."])


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
@pytest.mark.parametrize("args, status", [
    (["login"], 130),                                         # the command: interrupted, no traceback
    (["--query", "hi", "--url", "ws://127.0.0.1:9/v3"], 0),   # a run's start-up login: ends quietly
])
def test_ctrl_c_during_the_browser_wait_ends_at_once(user_service_env, browser, tmp_path, args, status):
    with running([*orvelo_command(tmp_path), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, text=True) as proc:
        output = ProcessOutput(proc)
        output.wait_for("If the browser did not open, copy this URL:")
        proc.send_signal(signal.SIGINT)
        code, out, err = output.finish(timeout=15)  # the wait would last 180 s
    assert code == status, (out, err)
    assert "Traceback" not in err and "Login failed" not in out


# -- a login that cannot be saved ------------------------------------------------------------------
# ~/.orvelo read-only or full: the run and the login command end at once with the file system's own
# error, instead of sending the user to a browser login that cannot be saved either, or blaming the
# command line.

RUN = ("--query", "hi", "--url", "ws://127.0.0.1:1/")
COMMANDS = {"run": (RUN, "orvelo: "), "login": (("login",), "orvelo login: ")}
CAUSES = {"full": r"\[Errno 28\] No space left on device",
          "read-only": r"\[Errno 30\] Read-only file system: '.*/\.orvelo/auth\.[0-9a-f]+\.tmp'"}


def run_confined(tmp_path, home, kind, args):
    skip_unless_confinement_works()
    (home / ".orvelo").mkdir(exist_ok=True)
    return run_orvelo(confined(orvelo_command(tmp_path), home / ".orvelo", kind), *args, timeout=30)


def assert_one_line_cause(result, prefix, kind):
    assert result.returncode == 1, result
    assert len(result.stderr.splitlines()) == 1, result
    assert re.fullmatch(re.escape(prefix) + CAUSES[kind], result.stderr.strip()), result
    assert "CLI invocation failed" not in result.stdout and "Login successful" not in result.stdout


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("kind", KINDS)
def test_refreshed_login_that_cannot_be_saved_is_reported(tmp_path, user_service_env, browser, isolated_home,
                                                          kind, command):
    access, refresh = user_service_env.issue_tokens("user-1")
    save_login(user_service_env, access, refresh, saved_at=time.time() - 7200, expires_in=600)
    args, prefix = COMMANDS[command]
    result = run_confined(tmp_path, isolated_home, kind, args)
    assert_one_line_cause(result, prefix, kind)
    assert len(user_service_env.requests_to("web/oauth/refresh.do")) == 1
    assert browser.urls == [] and "browser" not in result.stdout


@pytest.mark.parametrize("command", COMMANDS)
def test_a_save_past_the_file_size_limit_is_a_file_system_error(tmp_path, user_service_env, browser,
                                                                 isolated_home, command):
    # The system refuses the write with EFBIG: not the program's own refusal of a login too large
    # for its credentials file, which the same errno once stood for.
    access, refresh = user_service_env.issue_tokens("user-1")
    save_login(user_service_env, access, refresh, saved_at=time.time() - 7200, expires_in=600)
    args, prefix = COMMANDS[command]
    limited = ["sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$@\"", "sh", *orvelo_command(tmp_path)]
    result = run_orvelo(limited, *args, timeout=30)
    assert result.returncode == 1, result
    assert re.fullmatch(re.escape(prefix) + r"\[Errno 27\] File too large", result.stderr.strip()), result
    assert "Login failed" not in result.stdout and browser.urls == []


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("kind", KINDS)
def test_browser_login_that_cannot_be_saved_is_reported(tmp_path, user_service_env, browser_login,
                                                        isolated_home, kind, command):
    args, prefix = COMMANDS[command]
    result = run_confined(tmp_path, isolated_home, kind, args)
    assert_one_line_cause(result, prefix, kind)
    assert len(browser_login.urls) == 1


def test_login_refreshed_at_connect_that_cannot_be_saved_is_reported(tmp_path, user_service_env, start_agent,
                                                                       isolated_home):
    from kit.scripted_agent import metadata, reject
    access, refresh = user_service_env.issue_tokens("user-1")
    save_login(user_service_env, access, refresh)
    agent = start_agent([[reject(401)], [reject(401)], [reject(401)], [metadata()]])
    result = run_confined(tmp_path, isolated_home, "read-only", ("--query", "hi", "--url", agent.url))
    assert_one_line_cause(result, "orvelo: ", "read-only")
    assert "Failed to reach" not in result.stdout
    assert len(agent.connections) == 3  # no connection with a token that could not be kept


# -- a login larger than the credentials file may hold ----------------------------------------------
# The next run could not read it back and would open the browser: the login fails at once with one
# line, and the login saved before stays as it was.

# The reply still fits the 4 MiB a service reply is read up to; the saved record, with its indented
# fields and the service address, does not.
HUGE_LOGIN = ok({"accessToken": "a" * (4 * 1024 * 1024 - 128), "refreshToken": "r", "expiresIn": 7200})
TOO_LARGE = ("Login failed: the login would take more than the 4 MiB the credentials file is read up to; "
             "the saved login is left as it was")
SHORT_RUN = ("--query", "q", "--url", "ws://127.0.0.1:9/v3", "--timeout", "5")


@pytest.mark.parametrize("args", [("login",), SHORT_RUN], ids=["login", "run"])
@pytest.mark.parametrize("how", ["browser", "expired", "rejected"])
def test_login_too_large_to_save_fails_and_keeps_the_saved_one(orvelo, user_service_env, browser, isolated_home,
                                                               how, args):
    access, refresh = user_service_env.issue_tokens("user-7")
    if how == "browser":  # a saved login for another user service: not used, but kept
        save_login(user_service_env, access, refresh, base_url="http://127.0.0.1:9/other/")
        user_service_env.script("web/oauth/getTokenByCodeVerifier.do", HUGE_LOGIN)
    else:
        stale = "rejected-access-token" if how == "rejected" else access
        save_login(user_service_env, stale, refresh, saved_at=time.time() - (7200 if how == "expired" else 0),
                   expires_in=600 if how == "expired" else 7200)
        user_service_env.script("web/oauth/refresh.do", HUGE_LOGIN)
    before = auth_file(isolated_home).read_bytes()
    result = orvelo(*args, timeout=60)
    assert result.returncode == 1, result
    assert result.lines[-1] == TOO_LARGE, result
    assert result.stderr == "" and auth_file(isolated_home).read_bytes() == before
    assert len(browser.urls) == (1 if how == "browser" else 0)


# -- a refresh lost to a parallel run --------------------------------------------------------------
# Parallel runs that find the same expired login each refresh it; the service takes a refresh token
# once. A loser reads the credentials file again and goes on with the login the winner saved there.

ANSWER = {"type": "agent_message", "message": "Spend peaked on Tuesday."}


def refresh_won_elsewhere(service, winner, *, expires_in=7200):
    """Refresh replies standing in for a parallel run that won the race: when this refresh arrives,
    the file already holds that run's new login (its access token appended to `winner`), and the
    spent refresh token is refused."""
    def reply(request):
        access, refresh = service.issue_tokens("user-7")
        save_login(service, access, refresh, expires_in=expires_in)
        winner.append(access)
        return fail(401, "invalid refresh token")
    service.script("web/oauth/refresh.do", reply)


def test_run_goes_on_with_the_login_a_parallel_refresh_saved(orvelo, user_service_env, browser, start_agent):
    from kit.scripted_agent import complete, metadata, replies, send
    save_login(user_service_env, "expired-access-token", "spent-refresh", saved_at=time.time() - 7200,
               expires_in=600)
    winner = []
    refresh_won_elsewhere(user_service_env, winner)
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = orvelo("--query", "q", "--url", agent.url, "--timeout", "20", timeout=30)
    assert result.returncode == 0, result
    assert "No saved credentials" not in result.stdout and browser.urls == []
    assert "Spend peaked on Tuesday." in result.stdout
    assert [c.params["userToken"] for c in agent.connections] == winner


def test_login_command_sees_the_login_a_parallel_refresh_saved(orvelo, user_service_env, browser):
    save_login(user_service_env, "rejected-access-token", "spent-refresh")
    refresh_won_elsewhere(user_service_env, [])
    result = orvelo("login", timeout=30)
    assert (result.returncode, result.lines) == (0, ["Already logged in.  user_id=user-7"]), result
    assert browser.urls == []


def test_an_expired_login_saved_meanwhile_is_no_login(orvelo, user_service_env, browser_login):
    save_login(user_service_env, "rejected-access-token", "spent-refresh")
    refresh_won_elsewhere(user_service_env, [], expires_in=30)  # within the expiry margin
    result = orvelo("login", timeout=30)
    assert result.returncode == 0, result
    assert result.lines[0] == "Opening browser for login…"
    assert result.lines[-1] == "Login successful!  user_id=user-1"


def test_parallel_runs_on_one_expired_login_refresh_it_once(orvelo, user_service_env, browser, start_agent,
                                                             tmp_path):
    # The service takes each refresh token once. Without one refresh at a time, a run that lost the
    # race finds no usable login and goes to the browser (which here gives up after 1 s).
    from kit.scripted_agent import complete, metadata, replies, send
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    env = short_login_wait(tmp_path)
    runs, trials = 5, 8
    for trial in range(trials):
        access, refresh = user_service_env.issue_tokens("user-7")
        save_login(user_service_env, access, refresh, saved_at=time.time() - 7200, expires_in=600)
        refreshes_before = len(user_service_env.requests_to("web/oauth/refresh.do"))
        with concurrent.futures.ThreadPoolExecutor(runs) as pool:
            results = list(pool.map(
                lambda _: orvelo("--query", "q", "--url", agent.url, "--timeout", "20", env=env, timeout=60),
                range(runs)))
        for result in results:
            assert result.returncode == 0 and "Spend peaked on Tuesday." in result.stdout, (trial, str(result))
        assert len(user_service_env.requests_to("web/oauth/refresh.do")) - refreshes_before == 1, trial
        assert browser.urls == [], trial
    assert len(agent.frames_of("query")) == runs * trials


# -- logout while a run refreshes ------------------------------------------------------------------
# A run renewing the saved login holds the refresh lock until it has saved the new one. Logout takes
# the same lock, so it removes the login after that save, never before it; a refresh saves only
# over the login it renewed, so nothing brings a removed or replaced login back.

LOGGED_OUT = "Logged out successfully. Saved tokens have been removed."
REFRESH = "web/oauth/refresh.do"


PIPES = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True}


def run_command(tmp_path, agent):
    return [*orvelo_command(tmp_path), "--query", "q", "--url", agent.url, "--timeout", "20"]


def finish(proc, timeout=30):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="open files read from /proc")
@pytest.mark.parametrize("lock_wait", [None, 0.3], ids=["logout waits", "logout's wait runs out"])
def test_logout_during_a_refresh_in_flight_stays_done_or_says_it_did_nothing(tmp_path, user_service_env, browser,
                                                                            start_agent, isolated_home, lock_wait):
    from kit.scripted_agent import complete, metadata, replies, send
    old_access, old_refresh = user_service_env.issue_tokens("user-7")
    save_login(user_service_env, old_access, old_refresh, saved_at=time.time() - 7200, expires_in=600)
    held = user_service_env.hold(REFRESH)
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    with running(run_command(tmp_path, agent), **PIPES) as run:
        try:
            assert held.arrived.wait(30), finish(run)
            env = {} if lock_wait is None else site_patch_env(
                tmp_path / "site", f"import cli.oauth as o\no.REFRESH_LOCK_WAIT_SECONDS = {lock_wait}\n")
            before = auth_file(isolated_home).read_bytes()
            with running([*orvelo_command(tmp_path), "logout"], **PIPES, env={**os.environ, **env}) as logout:
                if lock_wait is None:
                    assert wait_until_open(logout, auth_file(isolated_home).with_suffix(".lock")), finish(logout)
                    assert logout.poll() is None, "logout did not wait for the refresh in flight"
                    held.release()
                    assert finish(logout) == (0, LOGGED_OUT + "\n", "")
                else:
                    # Still in flight when logout gives up: it says so and removes nothing.
                    code, out, err = finish(logout)
                    assert (code, out) == (1, ""), err
                    assert err == ("orvelo logout: another orvelo run is renewing the saved login and has not "
                                   "finished within 0.3 s: nothing was removed; log out again once that run has "
                                   "ended\n")
                    assert auth_file(isolated_home).read_bytes() == before
                    held.release()
            code, out, err = finish(run)
        finally:
            held.release()
    # The run answers with the token its refresh gave it.
    assert code == 0 and "Spend peaked on Tuesday." in out, (out, err)
    [connection] = agent.connections
    new_access = connection.params["userToken"]
    assert new_access != old_access and user_service_env.access_tokens[new_access] == "user-7"
    assert browser.urls == []
    if lock_wait is None:
        assert not auth_file(isolated_home).exists()
    else:
        assert json.loads(auth_file(isolated_home).read_text())["accessToken"] == new_access


def _log_out_while_the_run_waits(isolated_home, command, env=None, then=None):
    """Holds the refresh lock while `command` runs; once the run has the lock file open, plays a logout
    (the login and the lock file removed), then `then()` (a login since, say), and lets go. Returns
    the run's status, output and errors, and what `then()` returned when one was given."""
    import fcntl
    lock = auth_file(isolated_home).with_suffix(".lock")
    logout = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(logout, fcntl.LOCK_EX)
        with running(command, **PIPES, **({"env": env} if env else {})) as run:
            assert wait_until_open(run, lock), finish(run)
            auth_file(isolated_home).unlink()
            lock.unlink()
            made = then() if then else None
            os.close(logout)
            logout = None
            outcome = finish(run)
    finally:
        if logout is not None:
            os.close(logout)
    return (*outcome, made) if then else outcome


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="open files read from /proc")
def test_a_run_that_waited_while_logout_removed_the_login_is_logged_out(tmp_path, user_service_env, browser,
                                                                       start_agent, isolated_home):
    # The test plays a logout that holds the lock while the run waits for it: it removes the login and
    # the lock file as logout does, then lets go. The run has no login left: it never renews the
    # removed one (the service would still take its refresh token) and turns to the browser login.
    access, refresh = user_service_env.issue_tokens("user-7")
    save_login(user_service_env, access, refresh, saved_at=time.time() - 7200, expires_in=600)
    agent = start_agent()
    code, out, err = _log_out_while_the_run_waits(isolated_home, run_command(tmp_path, agent),
                                                  env={**os.environ, **short_login_wait(tmp_path)})
    assert code == 1, (out, err)
    assert out.splitlines()[0] == "No saved credentials — opening browser for login…", out
    assert user_service_env.requests_to(REFRESH) == [] and agent.connections == []
    assert not auth_file(isolated_home).exists()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="open files read from /proc")
def test_a_run_whose_login_was_removed_while_it_waited_takes_no_login_saved_since(tmp_path, user_service_env, browser,
                                                                                 start_agent, isolated_home):
    # The agent refuses the run's token; while the run waits for the lock to renew it, the test plays a
    # logout (removing the login and the lock file) and another account's login. The run ends as logged
    # out: it neither renews the removed login nor goes on as the account that logged in since.
    from kit.scripted_agent import complete, metadata, reject, replies, send
    access, refresh = user_service_env.issue_tokens("user-7")
    save_login(user_service_env, access, refresh)
    agent = start_agent([[reject(401)]] * 3 + [[metadata(), replies(send(ANSWER), complete())]])

    def log_in_as_another_account():
        save_login(user_service_env, *user_service_env.issue_tokens("user-8"))
        return auth_file(isolated_home).read_bytes()

    code, out, err, other = _log_out_while_the_run_waits(isolated_home, run_command(tmp_path, agent),
                                                         then=log_in_as_another_account)
    assert code == 1 and "Spend peaked on Tuesday." not in out, (out, err)
    assert len(agent.connections) == 3 and user_service_env.requests_to(REFRESH) == []
    assert auth_file(isolated_home).read_bytes() == other


# Site patch: the run's first open of the refresh lock waits, before the run reads the saved login, until
# the test has written "go" (or a minute has passed), after saying it is there ("opened").
PAUSE_AFTER_LOCK_OPEN = """\
import os, pathlib, time
_gate = pathlib.Path({gate!r})
_open = os.open
def _paused_open(path, *args, **kwargs):
    fd = _open(path, *args, **kwargs)
    if str(path).endswith("auth.lock") and not (_gate / "opened").exists():
        (_gate / "opened").touch()
        deadline = time.monotonic() + 60
        while not (_gate / "go").exists() and time.monotonic() < deadline:
            time.sleep(0.01)
    return fd
os.open = _paused_open
"""


@pytest.mark.skipif(os.name == "nt", reason="an open file is not removed on Windows")
def test_a_forced_refresh_that_reads_a_login_saved_after_a_logout_takes_none(tmp_path, user_service_env, browser,
                                                                             start_agent, isolated_home):
    # The agent refuses the run's token. Once the run has opened the lock file to renew its login, and
    # before it reads the saved login, a logout (removing the login and the lock file) and another
    # account's login happen. The login the run reads is that new one: it is no renewal of the run's
    # own, so the run neither renews it nor goes on as that account.
    from kit.scripted_agent import complete, metadata, reject, replies, send
    access, refresh = user_service_env.issue_tokens("user-7")
    save_login(user_service_env, access, refresh)
    gate = tmp_path / "gate"
    gate.mkdir()
    env = {**os.environ, **site_patch_env(tmp_path / "site", PAUSE_AFTER_LOCK_OPEN.format(gate=str(gate)))}
    agent = start_agent([[reject(401)]] * 3 + [[metadata(), replies(send(ANSWER), complete())]])
    lock = auth_file(isolated_home).with_suffix(".lock")
    with running(run_command(tmp_path, agent), **PIPES, env=env) as run:
        assert wait_until_open(run, lock), finish(run)
        assert (gate / "opened").exists()
        auth_file(isolated_home).unlink()
        lock.unlink()
        other_access, other_refresh = user_service_env.issue_tokens("user-8")
        save_login(user_service_env, other_access, other_refresh)
        other = auth_file(isolated_home).read_bytes()
        (gate / "go").touch()
        code, out, err = finish(run)
    assert code == 1 and "Spend peaked on Tuesday." not in out, (out, err)
    assert len(agent.connections) == 3 and user_service_env.requests_to(REFRESH) == []
    assert auth_file(isolated_home).read_bytes() == other


def test_a_refresh_never_writes_over_a_login_saved_meanwhile(orvelo, user_service_env, browser, start_agent,
                                                             isolated_home):
    # While the run's refresh is in flight, another login (a browser login, which takes no lock) saves
    # a different user's record. The run goes on with its refreshed token; the file keeps the other login.
    from kit.scripted_agent import complete, metadata, replies, send
    old_access, old_refresh = user_service_env.issue_tokens("user-7")
    save_login(user_service_env, old_access, old_refresh, saved_at=time.time() - 7200, expires_in=600)
    other = []

    def another_login_lands(request):
        access, refresh = user_service_env.issue_tokens("user-8")
        save_login(user_service_env, access, refresh)
        other.append(auth_file(isolated_home).read_bytes())
        return None  # then the usual reply: a new token pair for user-7

    user_service_env.script(REFRESH, another_login_lands)
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = orvelo("--query", "q", "--url", agent.url, "--timeout", "20", timeout=30)
    assert result.returncode == 0 and "Spend peaked on Tuesday." in result.stdout, result
    new_access = agent.connections[0].params["userToken"]
    assert new_access != old_access and user_service_env.access_tokens[new_access] == "user-7"
    assert auth_file(isolated_home).read_bytes() == other[0]


# -- a run's browser login that ends without a login -----------------------------------------------
# The run ends with the login's own failure, as the login command reports it, never with advice
# about an agent it never contacted.

def short_login_wait(tmp_path):
    """Environment whose browser login waits 1 s (polling every 0.2 s) instead of minutes."""
    return site_patch_env(tmp_path / "site",
                          "import functools\n"
                          "import cli.oauth as o\n"
                          "o.run_login_flow = functools.partial(o.run_login_flow, timeout_seconds=1)\n"
                          "o.LOGIN_POLL_INTERVAL_SECONDS = 0.2\n")


@pytest.mark.parametrize("poll_reply, failure", [
    (None, "Login timed out after 1s waiting for browser authorization. Please try again."),
    (Reply(status=503, body="busy"), "Login timed out after 1s waiting for browser authorization (every check "
                                     "failed: the user service answered HTTP 503 to {poll}). Please try again."),
    (ok({"accessToken": "", "refreshToken": "r", "expiresIn": 60}), "Token endpoint returned empty access token"),
])
def test_failed_browser_login_ends_the_run_with_its_own_failure(orvelo, user_service_env, browser, start_agent,
                                                                 tmp_path, poll_reply, failure):
    if poll_reply is not None:
        user_service_env.script("web/oauth/getTokenByCodeVerifier.do", poll_reply)
    agent = start_agent()
    result = orvelo("--query", "q", "--url", agent.url, env=short_login_wait(tmp_path), timeout=30)
    assert result.returncode == 1, result
    assert result.lines[0] == "No saved credentials — opening browser for login…"
    poll = user_service_env.url("web/oauth/getTokenByCodeVerifier.do")
    assert result.lines[-1] == "Login failed: " + failure.format(poll=poll)
    assert "websocket" not in result.stdout and "Hint:" not in result.stdout
    assert "Traceback" not in result.stderr
    assert agent.connections == [] and len(browser.urls) == 1


def test_debug_run_shows_each_new_failure_of_its_browser_login_once(orvelo, user_service_env, browser, start_agent,
                                                                    tmp_path):
    user_service_env.script("web/oauth/getTokenByCodeVerifier.do", Reply(status=404, body=b"not found"))
    agent = start_agent()
    result = orvelo("--debug", "--query", "q", "--url", agent.url, env=short_login_wait(tmp_path), timeout=30)
    failed = f"the user service answered HTTP 404 to {user_service_env.url('web/oauth/getTokenByCodeVerifier.do')}"
    assert result.returncode == 1, result
    assert [line for line in result.lines if "login check failed" in line] == [f"debug: login check failed: {failed}"]
    assert result.lines[-1].startswith("Login failed: Login timed out after 1s") and failed in result.lines[-1]
