"""Runtime configuration (`load_runtime_defaults`) and the configured "defaultToken", against the
kit's user service, with the environment and `.env` files set by the tests."""
import json
import os
import subprocess
import sys
import time
import urllib.parse
import uuid

import pytest

from cli import helm_desk as hd
from kit.raw_http import RawHttpServer, http_reply
from kit.user_service import Reply

CFG_KEYS = ["url", "token", "file_api_url", "user_id", "language", "thread_id", "explicit_thread_id",
            "scenario", "config_payload", "openclaw_mode", "wheel_server_url", "oauth_base_url",
            "oauth_client_id"]


def auth_path(home):
    return home / ".orvelo" / "auth.json"


def saved(home):
    return json.loads(auth_path(home).read_text())


def save_login(service, access, refresh, *, saved_at=None):
    hd.save_tokens(hd.OAuthTokens(access_token=access, refresh_token=refresh, expires_in=7200,
                                  saved_at=time.time() if saved_at is None else saved_at,
                                  oauth_base_url=service.base_url, client_id="orvelo-cli"))


def args_for(*argv):
    return hd.parse_args(list(argv))


def token_requests(service):
    return service.requests_to("api/user/validUserToken.do")


# -- configured token -------------------------------------------------------------------------

@pytest.fixture
def resolve(user_service_env):
    base = user_service_env.base_url

    def run(payload, client_id="orvelo-cli"):
        return hd._resolve_configured_token(payload, oauth_base_url=base, client_id=client_id)
    return run


def token_object(access="", refresh="", **extra):
    obj = {}
    if access:
        obj["accessToken"] = access
    if refresh:
        obj["refreshToken"] = refresh
    obj.update(extra)
    return obj


@pytest.mark.parametrize("value,expected", [
    ("  plain-token  ", "plain-token"), ("   ", None), (12345, "12345"), ("{not json", "{not json"),
    ('{"accessToken": "x", "refreshToken: "y"}', '{"accessToken": "x", "refreshToken: "y"}'),
])
def test_plain_configured_tokens(resolve, isolated_home, value, expected):
    assert resolve({"nested": {"defaultToken": value}}) == expected
    assert not auth_path(isolated_home).exists()


def test_no_configured_token(resolve):
    assert resolve(None) is None
    assert resolve({"other": 1}) is None


def test_valid_token_object_is_used_and_saved(resolve, isolated_home, user_service_env):
    obj = token_object("acc-live", "ref-live", saved_at=time.time(), expiresIn=3600)
    assert resolve({"defaultToken": json.dumps(obj)}) == "acc-live"
    assert saved(isolated_home)["accessToken"] == "acc-live"
    assert saved(isolated_home)["oauth_base_url"] == user_service_env.base_url
    assert user_service_env.requests == []


def test_expired_token_object_is_refreshed_and_saved(resolve, isolated_home, user_service_env):
    _, refresh = user_service_env.issue_tokens("user-3")
    obj = token_object("acc-old", refresh, saved_at=time.time() - 7200, expiresIn=3600)
    token = resolve({"defaultToken": obj})
    assert token and token != "acc-old" and user_service_env.access_tokens[token] == "user-3"
    assert saved(isolated_home)["accessToken"] == token


def test_failed_refresh_gives_no_token(resolve, isolated_home):
    obj = token_object("acc-old", "unknown-refresh", saved_at=time.time() - 7200, expiresIn=3600)
    assert resolve({"defaultToken": obj}) is None
    assert not auth_path(isolated_home).exists()


def test_token_object_for_another_client_is_ignored(resolve, isolated_home, user_service_env):
    obj = token_object("acc", "ref", saved_at=time.time(), client_id="someone-else")
    assert resolve({"defaultToken": obj}) is None
    assert not auth_path(isolated_home).exists() and user_service_env.requests == []


def test_access_token_only(resolve, isolated_home):
    assert resolve({"defaultToken": token_object("acc-only", saved_at=time.time())}) == "acc-only"
    assert not auth_path(isolated_home).exists()
    assert resolve({"defaultToken": token_object("acc-only", saved_at=time.time() - 99999)}) is None


def test_refresh_token_only_is_refreshed_at_once(resolve, user_service_env):
    _, refresh = user_service_env.issue_tokens()
    token = resolve({"defaultToken": token_object(refresh=refresh)})
    assert token in user_service_env.access_tokens


@pytest.mark.parametrize("raw,expires_in,saved_at", [
    ({"expiresIn": 0}, 3600, 0.0),
    ({"expiresIn": "0"}, 0, 0.0),
    ({"expiresIn": 3.9}, 3, 0.0),
    ({"expiresIn": " -5 "}, -5, 0.0),
    ({"expiresIn": "1.5"}, 3600, 0.0),
    ({"expiresIn": None, "saved_at": "12.5"}, 3600, 12.5),
    ({"saved_at": 0, "savedAt": 7}, 3600, 7.0),
    ({"saved_at": "soon"}, 3600, 0.0),
    ({"expiresIn": [1]}, 3600, 0.0),
])
def test_token_object_conversions(user_service_env, raw, expires_in, saved_at):
    tokens = hd._configured_tokens_from_payload({"accessToken": " a ", **raw},
                                                oauth_base_url=user_service_env.base_url,
                                                client_id="orvelo-cli")
    assert (tokens.access_token, tokens.refresh_token) == ("a", "")
    assert (tokens.expires_in, tokens.saved_at) == (expires_in, saved_at)
    assert (tokens.oauth_base_url, tokens.client_id) == (user_service_env.base_url, "orvelo-cli")


def test_text_zero_lifetime_never_expires(resolve):
    obj = token_object("acc-forever", saved_at=1.0, expiresIn="0")
    assert resolve({"defaultToken": obj}) == "acc-forever"


def test_token_object_base_url_is_normalised(user_service_env):
    tokens = hd._configured_tokens_from_payload(
        {"refreshToken": "r", "oauth_base_url": user_service_env.base_url.rstrip("/"), "client_id": "  c  "},
        oauth_base_url="http://elsewhere/", client_id="orvelo-cli")
    assert (tokens.oauth_base_url, tokens.client_id) == (user_service_env.base_url, "c")


@pytest.mark.parametrize("value", ["plain", 5, ["accessToken"], {"other": "x"}, "{}"])
def test_values_that_are_not_token_objects(user_service_env, value):
    assert hd._configured_tokens_from_payload(value, oauth_base_url=user_service_env.base_url,
                                              client_id="orvelo-cli") is None


def test_parse_configured_token_payload():
    assert hd._parse_configured_token_payload(' {"a": 1} ') == {"a": 1}
    assert hd._parse_configured_token_payload(" {bad ") == " {bad "
    assert hd._parse_configured_token_payload(" [1] ") == " [1] "
    obj = {"x": 1}
    assert hd._parse_configured_token_payload(obj) is obj


# -- runtime configuration --------------------------------------------------------------------

def test_given_token_accepted(user_service_env, isolated_home):
    token, _ = user_service_env.issue_tokens("user-5")
    user_service_env.accounts["user-5"] = "acct-5"
    cfg = hd.load_runtime_defaults(args_for("--token", f"  {token} ", "--url", "ws://agent/v3",
                                            "--config", '{"user_token": "old", "k": 1}'))
    assert list(cfg) == CFG_KEYS
    assert cfg["token"] == token and cfg["user_id"] == "user-5"
    assert cfg["config_payload"] == {"user_token": token, "k": 1, "durudodu_account": "acct-5",
                                     "source": "orvelo-cli"}
    assert cfg["url"] == "ws://agent/v3"
    assert cfg["explicit_thread_id"] is False and str(uuid.UUID(cfg["thread_id"])) == cfg["thread_id"]
    assert uuid.UUID(cfg["thread_id"]).version == 4
    assert (cfg["scenario"], cfg["language"], cfg["openclaw_mode"]) == ("general", None, False)
    assert cfg["oauth_base_url"] == user_service_env.base_url and cfg["oauth_client_id"] == "orvelo-cli"
    assert cfg["wheel_server_url"] == hd.DEFAULT_WHEEL_SERVER_URL.rstrip("/")
    assert not auth_path(isolated_home).exists()
    assert user_service_env.requests_to("web/oauth/refresh.do") == []


# A given token the user service refuses: the saved login stands in only for the run's user, which only
# a given user id tells, and only when the user service names the renewed login as that user's. With no
# user id, or a check of the renewed login that names no one, the given token's own failure stands.
@pytest.mark.parametrize("user_id, renewed_check, stands_in", [
    ("user-1", None, True),
    (None, None, False),
    ("user-1", {"status": 500, "body": b"oops"}, False),
    ("user-1", {"body": {"code": 200, "data": {}}}, False),
], ids=["given-user-id", "no-user-id", "renewed-login-check-fails", "renewed-login-names-no-one"])
def test_rejected_token_is_replaced_by_refreshed_saved_login(user_service_env, monkeypatch, user_id, renewed_check,
                                                             stands_in):
    from kit.user_service import Reply, fail
    _, refresh = user_service_env.issue_tokens("user-1")
    save_login(user_service_env, "saved-access", refresh)
    monkeypatch.setenv("ORVELO_AUTH_TOKEN", "rejected-token")
    if user_id:
        monkeypatch.setenv("HELM_DESK_USER_ID", user_id)
    if renewed_check:
        user_service_env.script("api/user/validUserToken.do", fail(401, "invalid"), Reply(**renewed_check))
    if not stands_in:
        with pytest.raises(hd.CliInvocationError) as info:
            hd.load_runtime_defaults(args_for())
        assert info.value.summary == "The provided token is invalid or expired."
        # Renewed only where it could stand in, and then checked with the user service alone.
        assert len(user_service_env.requests_to("web/oauth/refresh.do")) == int(user_id is not None)
        return
    cfg = hd.load_runtime_defaults(args_for())
    assert cfg["token"] not in ("rejected-token", "saved-access")
    assert user_service_env.access_tokens[cfg["token"]] == "user-1"
    assert cfg["config_payload"]["user_token"] == cfg["token"] and cfg["user_id"] == "user-1"


def test_rejected_token_whose_refresh_fails(user_service_env):
    with pytest.raises(hd.CliInvocationError) as info:
        hd.load_runtime_defaults(args_for("--token", "rejected-token"))
    err = info.value
    assert (err.category, err.summary) == ("auth", "The provided token is invalid or expired.")
    assert err.hint == "Token refresh failed. Run `orvelo login` and complete browser authorization."
    assert isinstance(err.__cause__, hd.InvalidTokenError) and err.detail == str(err.__cause__)


def test_refreshed_token_for_another_user_than_given(user_service_env):
    _, refresh = user_service_env.issue_tokens("user-9")
    save_login(user_service_env, "saved-access", refresh)
    with pytest.raises(hd.CliInvocationError) as info:
        hd.load_runtime_defaults(args_for("--token", "rejected", "--user-id", "user-2"))
    assert info.value.summary == "Provided user_id does not match the token."
    assert info.value.hint == "Token identifies user 'user-9'. Remove --user-id or pass the correct value."


@pytest.mark.parametrize("given,fails", [("user-4", False), ("user-x", True)])
def test_given_user_id_against_token(user_service_env, monkeypatch, given, fails):
    token, _ = user_service_env.issue_tokens("user-4")
    monkeypatch.setenv("HELM_DESK_USER_ID", given)
    if fails:
        with pytest.raises(hd.CliInvocationError) as info:
            hd.load_runtime_defaults(args_for("--token", token))
        assert info.value.category == "auth" and info.value.detail is None
        assert "'user-4'" in info.value.hint
    else:
        assert hd.load_runtime_defaults(args_for("--token", token))["user_id"] == "user-4"


def test_user_id_only(user_service_env, browser):
    user_service_env.accounts["solo"] = "acct-solo"
    cfg = hd.load_runtime_defaults(args_for("--user-id", "solo"))
    assert (cfg["token"], cfg["user_id"]) == (None, "solo")
    assert cfg["config_payload"] == {"durudodu_account": "acct-solo", "source": "orvelo-cli"}
    assert token_requests(user_service_env) == [] and browser.urls == []
    lookup = user_service_env.requests_to("web/user/getUser.do")[0]
    assert lookup.header("x-user-id") == "solo"
    with pytest.raises(hd.CliInvocationError) as info:
        hd._validate_runtime_contract(cfg)
    assert (info.value.summary, info.value.category) == ("Missing auth token.", "auth")


def test_no_identity_runs_the_browser_login(user_service_env, browser_login, isolated_home, capsys):
    cfg = hd.load_runtime_defaults(args_for("--query", "hi"))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "No saved credentials — opening browser for login…"
    assert out[1] == "If the browser did not open, copy this URL:"
    assert out[2] == browser_login.urls[0]
    assert out[-1] == "Login successful!"
    assert cfg["token"] == saved(isolated_home)["accessToken"] and cfg["user_id"] == "user-1"


OVERSIZED_REPLY = b'{"code": 200, "pad": "' + b"x" * (4 * 1024 * 1024) + b'"}'


def _save_expired(service, path=None, *, refresh=True, base_url=None):
    access, refresh_token = service.issue_tokens("user-1")
    hd.save_tokens(hd.OAuthTokens(access_token=access, refresh_token=refresh_token if refresh else "",
                                  expires_in=600, saved_at=time.time() - 7200,
                                  oauth_base_url=base_url or service.base_url, client_id="orvelo-cli"))


def _save_unreadable(service, path):
    path.parent.mkdir(mode=0o700, exist_ok=True)
    path.write_text('{"accessToken": "a", "saved_at": "yesterday"}')


@pytest.mark.parametrize("saved_login, refresh_reply, why", [
    (None, None, "No saved credentials"),
    (lambda s, _: _save_expired(s, base_url="http://127.0.0.1:9/elsewhere/"), None, "No saved credentials"),
    (lambda s, _: _save_expired(s, refresh=False), None, "The saved login has expired"),
    (_save_expired, Reply(body=OVERSIZED_REPLY), "The saved login could not be renewed"),
    (_save_expired, Reply(status=401, body=b"spent"), "The saved login could not be renewed"),
    (_save_unreadable, None, "The saved credentials cannot be read"),
], ids=["none", "another-service", "expired", "oversized-refresh", "refused-refresh", "unreadable"])
def test_the_browser_login_of_a_run_says_why_no_saved_login_served(user_service_env, browser_login, capsys,
                                                                   auth_file, saved_login, refresh_reply, why):
    if saved_login:
        saved_login(user_service_env, auth_file)
    if refresh_reply:
        user_service_env.script("web/oauth/refresh.do", refresh_reply)
    cfg = hd.load_runtime_defaults(args_for("--query", "hi"))
    assert capsys.readouterr().out.splitlines()[0] == f"{why} \u2014 opening browser for login\u2026"
    assert cfg["user_id"] == "user-1" and len(browser_login.urls) == 1


@pytest.mark.parametrize("debug", [True, False])
def test_a_user_lookup_that_fails_says_why_under_debug(user_service_env, capsys, debug):
    user_service_env.script("api/user/validUserToken.do", Reply(body=OVERSIZED_REPLY))
    cfg = hd.load_runtime_defaults(args_for("--token", "tok-abcdefghij", *(["--debug"] if debug else [])))
    assert (cfg["token"], cfg["user_id"]) == ("tok-abcdefghij", None)
    url = user_service_env.url("api/user/validUserToken.do")
    line = f"debug: no user id from the user service: Reply too large calling {url}: more than 4 MiB"
    assert (line in capsys.readouterr().out.splitlines()) is debug


@pytest.mark.parametrize("content", [b'{"accessToken": "a", "expiresIn": "7200.5"}',
                                     b'{"accessToken": "a", "saved_at": "yesterday"}'])
def test_credentials_file_unreadable_as_tokens_counts_as_no_login(user_service_env, browser_login, isolated_home,
                                                                  content):
    # The run treats it as the login command does: browser login, which replaces the file.
    auth_path(isolated_home).parent.mkdir(parents=True, exist_ok=True)
    auth_path(isolated_home).write_bytes(content)
    cfg = hd.load_runtime_defaults(args_for("--query", "hi"))
    assert len(browser_login.urls) == 1
    assert cfg["token"] == saved(isolated_home)["accessToken"] and cfg["user_id"] == "user-1"


def test_saved_login_is_used_without_browser(user_service_env, browser):
    token, refresh = user_service_env.issue_tokens("user-6")
    save_login(user_service_env, token, refresh)
    cfg = hd.load_runtime_defaults(args_for())
    assert (cfg["token"], cfg["user_id"]) == (token, "user-6") and browser.urls == []


def test_configured_default_token(user_service_env):
    token, _ = user_service_env.issue_tokens("user-8")
    cfg = hd.load_runtime_defaults(args_for("--config", json.dumps({"defaultToken": f" {token} "})))
    assert cfg["token"] == token and cfg["user_id"] == "user-8"
    assert cfg["config_payload"]["user_token"] == token


def test_invalid_config_fails_before_any_request(user_service_env):
    with pytest.raises(hd.CliInvocationError) as info:
        hd.load_runtime_defaults(args_for("--config", "{a:1, b}"))
    assert info.value.category == "config"
    assert user_service_env.requests == []


def test_settings_from_flags_environment_and_defaults(user_service_env, monkeypatch):
    token, _ = user_service_env.issue_tokens("u")
    monkeypatch.setenv("HELM_DESK_URL", "")
    monkeypatch.setenv("HELM_DESK_SCENARIO", "  ads ")
    monkeypatch.setenv("HELM_DESK_LANGUAGE", " ja ")
    monkeypatch.setenv("HELM_DESK_SOURCE", "openclaw")
    cfg = hd.load_runtime_defaults(args_for(
        "--token", token, "--url", "   ", "--thread-id", "  ", "--file-api-url", "  ",
        "--wheel-server-url", "http://wheels:8080///", "--language", "en"))
    assert cfg["url"] == hd._env_default("ws_url")
    assert cfg["file_api_url"] == "  "
    assert cfg["wheel_server_url"] == "http://wheels:8080"
    assert (cfg["scenario"], cfg["language"]) == ("ads", "en")
    assert cfg["explicit_thread_id"] is False and len(cfg["thread_id"]) == 36
    assert cfg["config_payload"]["source"] == "openclaw" and cfg["openclaw_mode"] is True


def test_unset_addresses_fall_back_to_the_placeholder_table(user_service_env, monkeypatch):
    for name in ("HELM_DESK_URL", "HELM_DESK_FILE_API_URL"):
        monkeypatch.delenv(name)  # the kit's closed-port addresses
    token, _ = user_service_env.issue_tokens("u")
    cfg = hd.load_runtime_defaults(args_for("--token", token))
    assert (cfg["url"], cfg["file_api_url"]) == (hd._env_default("ws_url"), hd._env_default("file_api_url"))
    assert all(urllib.parse.urlsplit(cfg[key]).hostname.endswith(".invalid") for key in ("url", "file_api_url"))


def test_unconfigured_run_reaches_only_the_closed_local_port(orvelo):
    # The kit's set-up: a run with a token and no services configured by the test reaches no
    # default host (no name is looked up, no token leaves the machine).
    result = orvelo("--token", "tok-123", "--query", "hi", "--debug", timeout=30)
    assert result.returncode == 1, result
    assert "  ws_url: ws://127.0.0.1:9/" in result.stdout
    assert "('127.0.0.1', 9)" in result.stdout
    assert ".invalid" not in result.stdout + result.stderr


def test_explicit_thread_id_and_environment_fallbacks(user_service_env, monkeypatch):
    token, _ = user_service_env.issue_tokens("u")
    monkeypatch.setenv("HELM_DESK_FILE_API_URL", "http://files")
    monkeypatch.setenv("HELM_DESK_WHEEL_SERVER_URL", "http://wheels/")
    cfg = hd.load_runtime_defaults(args_for("--token", token, "--thread-id", " t-1 "))
    assert (cfg["thread_id"], cfg["explicit_thread_id"]) == ("t-1", True)
    assert (cfg["file_api_url"], cfg["wheel_server_url"]) == ("http://files", "http://wheels")


def test_the_package_dotenv_is_loaded_and_set_variables_win(user_service_env, package_site):
    token, _ = user_service_env.issue_tokens("u")
    package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\nHELM_DESK_SCENARIO=from-file\nHELM_DESK_URL=ws://dotenv/v3\n")
    # The configuration of a process whose package folder holds that .env.
    code = ("import json, sys, cli.helm_desk as hd\n"
            "cfg = hd.load_runtime_defaults(hd.parse_args(['--token', sys.argv[1]]))\n"
            "print(json.dumps([cfg['language'], cfg['scenario'], cfg['url']]))\n")
    env = {**os.environ, "HELM_DESK_SCENARIO": "from-env"}
    env.pop("HELM_DESK_URL")
    done = subprocess.run([sys.executable, "-c", code, token], env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, ""), done
    assert json.loads(done.stdout) == ["fr", "from-env", "ws://dotenv/v3"]


# A rejection read from the status ends the start-up when no refresh mends it; one read from the
# failure code's words only asks, and the run goes on without the (optional) account. Words renew only
# the run's own saved login (the token given is the saved one); for a given token the saved login
# stands in on a status alone, and only when the user service names it as the run's user.
@pytest.mark.parametrize("saved_login_of, refreshes", [
    ("run", True), ("same-user", True), ("other-user", True), (None, False),
], ids=["token-is-the-saved-login", "saved-login-of-the-user", "saved-login-of-another-user", "no-saved-login"])
@pytest.mark.parametrize("by_status", [True, False], ids=["status", "words"])
def test_account_lookup_rejection_costs_one_refresh(user_service_env, saved_login_of, refreshes, by_status):
    from kit.user_service import Reply, fail, ok
    token, _ = user_service_env.issue_tokens("user-1")
    if saved_login_of:
        _, refresh = user_service_env.issue_tokens("user-2" if saved_login_of == "other-user" else "user-1")
        save_login(user_service_env, token if saved_login_of == "run" else "saved-access", refresh)
    refreshes = refreshes and (by_status or saved_login_of == "run")
    used = refreshes and saved_login_of != "other-user"
    rejection = Reply(status=401, body=b"who are you") if by_status else fail(401, "token expired")
    user_service_env.script("web/user/getUser.do", rejection, ok({"account": "acct-1"}))
    if by_status and not used:
        with pytest.raises(hd.CliInvocationError) as info:
            hd.load_runtime_defaults(args_for("--token", token))
        assert info.value.summary == "The provided token is invalid or expired."
        assert isinstance(info.value.__cause__, hd.InvalidTokenError)
        assert len(user_service_env.requests_to("web/oauth/refresh.do")) == refreshes
        return
    cfg = hd.load_runtime_defaults(args_for("--token", token))
    lookups = user_service_env.requests_to("web/user/getUser.do")
    assert len(user_service_env.requests_to("web/oauth/refresh.do")) == refreshes
    if not used:
        assert cfg["token"] == token and "durudodu_account" not in cfg["config_payload"]
        assert len(lookups) == 1
        return
    assert cfg["token"] != token and cfg["token"] in user_service_env.access_tokens
    assert cfg["config_payload"]["user_token"] == cfg["token"]
    assert cfg["config_payload"]["durudodu_account"] == "acct-1"
    assert len(lookups) == 2 and lookups[1].header("x-user-token") == cfg["token"]


def test_a_token_check_whose_reply_is_cut_names_no_user(user_service_env, monkeypatch, capsys):
    """The cut reply names a user and parses well: taken whole, it would decide whose run this is."""
    body = b'{"code": 200, "data": {"userId": "someone-else"}}'
    with RawHttpServer(http_reply(body, length=False, headers={"Content-Length": "500"})) as cut:
        monkeypatch.setenv("ORVELO_OAUTH_BASE_URL", cut.url("/orvelo/user/"))
        cfg = hd.load_runtime_defaults(args_for("--token", "tok-abcdefghij", "--debug"))
        url = cut.url("/orvelo/user/api/user/validUserToken.do")
    assert (cfg["token"], cfg["user_id"]) == ("tok-abcdefghij", None)
    line = (f"debug: no user id from the user service: Network error calling {url}: "
            "the connection broke off before the whole reply arrived")
    assert line in capsys.readouterr().out.splitlines()
