"""The token record, the credentials file, refresh and the saved-token lookups."""
import errno
import json
import os
import stat
import subprocess
import sys
import threading
import time

import pytest

import cli.oauth as oauth
from kit.odd_files import PEAK_LIMIT_MIB, make_odd_file, run_bounded
from kit.user_service import Reply, fail, ok

REFRESH = "web/oauth/refresh.do"


def record(access="access-token-1", refresh="refresh-token-1", expires_in=3600, saved_at=None,
           base="http://127.0.0.1:9/orvelo/user/", client="orvelo-cli"):
    return oauth.OAuthTokens(access, refresh, expires_in, time.time() if saved_at is None else saved_at,
                             base, client)


def write_raw(auth_file, payload):
    auth_file.parent.mkdir(parents=True, exist_ok=True)
    auth_file.write_bytes(payload if isinstance(payload, bytes) else json.dumps(payload).encode())


# -- record ------------------------------------------------------------------------------------

def test_record_fields_and_saved_form():
    tokens = oauth.OAuthTokens(access_token="a", refresh_token="r", expires_in=10, saved_at=2.5,
                               oauth_base_url="http://b/", client_id="c")
    assert tokens == oauth.OAuthTokens("a", "r", 10, 2.5, "http://b/", "c")
    tokens.access_token = "changed"  # a plain mutable record
    assert list(tokens.to_dict().items()) == [
        ("accessToken", "changed"), ("refreshToken", "r"), ("expiresIn", 10), ("saved_at", 2.5),
        ("oauth_base_url", "http://b/"), ("client_id", "c")]
    with pytest.raises(TypeError):
        oauth.OAuthTokens("a", "r", 10, 2.5, "http://b/")


def test_record_repr_masks_tokens():
    tokens = record(access="AAAAAAAAsecret-access", refresh="RRRRRRRRsecret-refresh")
    result = oauth.LoginFlowResult(tokens, "http://login", "http://cb")
    for text in (repr(tokens), repr(result), str(tokens)):
        assert "secret" not in text
        assert "AAAAAAAA…" in text and "RRRRRRRR…" in text


# -- saving ------------------------------------------------------------------------------------

def test_save_writes_exact_bytes_owner_only(auth_file):
    tokens = oauth.OAuthTokens("tök\"\\/", "r\u2028", 7200, 1700000000.0, "http://b/", "客户 😀")
    oauth.save_tokens(tokens)
    raw = auth_file.read_bytes()
    assert raw == (
        b'{\n'
        b'  "accessToken": "t\\u00f6k\\"\\\\/",\n'
        b'  "refreshToken": "r\\u2028",\n'
        b'  "expiresIn": 7200,\n'
        b'  "saved_at": 1700000000.0,\n'
        b'  "oauth_base_url": "http://b/",\n'
        b'  "client_id": "\\u5ba2\\u6237 \\ud83d\\ude00"\n'
        b'}')
    assert stat.S_IMODE(auth_file.stat().st_mode) == 0o600
    assert stat.S_IMODE(auth_file.parent.stat().st_mode) == 0o700
    assert sorted(p.name for p in auth_file.parent.iterdir()) == ["auth.json"]
    loaded = oauth.load_saved_tokens()
    assert (loaded.access_token, loaded.refresh_token, loaded.client_id) == ("tök\"\\/", "r\u2028", "客户 😀")


def test_temp_file_is_owner_only_before_any_byte_and_synced(auth_file, monkeypatch):
    opened, synced = [], []
    real_fdopen, real_fsync = os.fdopen, os.fsync

    def fdopen(fd, *args, **kwargs):
        info = os.fstat(fd)
        opened.append((stat.S_IMODE(info.st_mode), info.st_size))
        return real_fdopen(fd, *args, **kwargs)

    def fsync(fd):
        synced.append(os.fstat(fd).st_size)
        return real_fsync(fd)

    monkeypatch.setattr(os, "fdopen", fdopen)
    monkeypatch.setattr(os, "fsync", fsync)
    oauth.save_tokens(record())
    assert opened == [(0o600, 0)]
    assert synced == [auth_file.stat().st_size]


def test_save_keeps_existing_folder_mode_and_replaces_whole_file(auth_file):
    auth_file.parent.mkdir(mode=0o755)
    os.chmod(auth_file.parent, 0o755)
    write_raw(auth_file, b"x" * 5000)
    os.chmod(auth_file, 0o644)
    oauth.save_tokens(record(saved_at=0))
    assert stat.S_IMODE(auth_file.parent.stat().st_mode) == 0o755
    assert stat.S_IMODE(auth_file.stat().st_mode) == 0o600
    assert json.loads(auth_file.read_text())["saved_at"] == 0.0
    assert b'"saved_at": 0.0' in auth_file.read_bytes()


def test_failed_save_leaves_previous_file_and_no_temp(auth_file):
    oauth.save_tokens(record(access="first-token"))
    before = auth_file.read_bytes()
    with pytest.raises(TypeError):
        oauth.save_tokens(record(access=object()))  # not JSON-serialisable
    assert auth_file.read_bytes() == before
    assert sorted(p.name for p in auth_file.parent.iterdir()) == ["auth.json"]


def test_failed_rename_leaves_no_temp_file(auth_file):
    auth_file.mkdir(parents=True)  # a folder where the file should go: the rename fails
    (auth_file / "keep").write_text("x")
    with pytest.raises(OSError):
        oauth.save_tokens(record())
    assert sorted(p.name for p in auth_file.parent.iterdir()) == ["auth.json"]


def test_unwritable_folder_error_reaches_caller(auth_file):
    auth_file.parent.mkdir()
    os.chmod(auth_file.parent, 0o500)
    try:
        if os.access(auth_file.parent, os.W_OK):
            pytest.skip("running with privileges that ignore folder permissions")
        with pytest.raises(PermissionError):
            oauth.save_tokens(record())
    finally:
        os.chmod(auth_file.parent, 0o700)


READ_LIMIT = 4 * 1024 * 1024  # the most the credentials reader accepts


def test_save_refuses_a_login_the_reader_would_refuse(auth_file):
    # The limit is the reader's: a file of exactly that size is saved and read back; one byte more
    # is refused and the login saved before stays, byte for byte.
    oauth.save_tokens(record(access="a", saved_at=1700000000.5))
    padding = READ_LIMIT - auth_file.stat().st_size
    oauth.save_tokens(record(access="a" * (1 + padding), saved_at=1700000000.5))
    assert auth_file.stat().st_size == READ_LIMIT
    assert len(oauth.load_saved_tokens().access_token) == 1 + padding
    before = auth_file.read_bytes()
    with pytest.raises(OSError) as refused:
        oauth.save_tokens(record(access="a" * (2 + padding), saved_at=1700000000.5))
    assert refused.value.errno == errno.EFBIG
    assert refused.value.strerror == ("the login would take more than the 4 MiB the credentials file is read up "
                                      "to; the saved login is left as it was")
    assert auth_file.read_bytes() == before
    assert sorted(p.name for p in auth_file.parent.iterdir()) == ["auth.json"]


SAVER = """
import sys, cli.oauth as o, pathlib
o.AUTH_FILE_PATH = pathlib.Path(sys.argv[1])
for i in range(150):
    o.save_tokens(o.OAuthTokens(sys.argv[2] * (1 + i % 50), "r", 3600, 1.0, "http://b/", "c"))
"""


def test_concurrent_saves_never_publish_a_partial_file(auth_file):
    auth_file.parent.mkdir(mode=0o700)
    oauth.save_tokens(record(access="seed"))
    env = dict(os.environ)
    savers = [subprocess.Popen([sys.executable, "-c", SAVER, str(auth_file), letter], env=env,
                               stderr=subprocess.PIPE) for letter in "ab"]
    while any(p.poll() is None for p in savers):
        assert oauth.load_saved_tokens() is not None  # always a complete, parseable file
    for p in savers:
        assert p.wait() == 0, p.stderr.read().decode()
    assert sorted(p.name for p in auth_file.parent.iterdir()) == ["auth.json"]
    assert oauth.load_saved_tokens().access_token[:1] in "ab"


# -- loading -----------------------------------------------------------------------------------

@pytest.mark.parametrize("payload", [
    None,  # no file
    b"{not json", b"[1, 2]", b'"text"', b"\xff\xfe{}",
    b'\xef\xbb\xbf{"accessToken": "a"}',  # byte-order mark
    {"accessToken": "", "refreshToken": None},
    {"expiresIn": 10},
])
def test_load_gives_none(auth_file, payload):
    if payload is not None:
        write_raw(auth_file, payload)
    assert oauth.load_saved_tokens() is None


def test_unreadable_file_gives_none(auth_file):
    write_raw(auth_file, {"accessToken": "a"})
    os.chmod(auth_file, 0)
    if os.access(auth_file, os.R_OK):
        pytest.skip("running with privileges that ignore file permissions")
    assert oauth.load_saved_tokens() is None


_LOAD_THEN_SAVE = """
import cli.oauth as o
loaded = o.load_saved_tokens()
o.save_tokens(o.OAuthTokens("fresh", "r", 3600, 1.0, "http://b/", "c"))
result = [loaded is None, o.load_saved_tokens().access_token]
"""


@pytest.mark.skipif(os.name == "nt", reason="named pipes and /dev/zero are POSIX facilities")
@pytest.mark.parametrize("kind", ["fifo", "zero", "oversized"])
def test_file_that_is_not_a_small_regular_file_reads_as_none_and_is_replaced(auth_file, kind):
    # Read in a child with bounded time and memory: a blocking or endless read must fail, not hang.
    make_odd_file(auth_file, kind, {"accessToken": "a", "refreshToken": "r"})
    outcome = run_bounded(_LOAD_THEN_SAVE)
    assert outcome.result == [True, "fresh"]
    assert outcome.peak_mib < PEAK_LIMIT_MIB
    assert stat.S_ISREG(os.lstat(auth_file).st_mode)


@pytest.mark.parametrize("stored, expected", [
    ({"accessToken": "a", "refreshToken": "r", "expiresIn": 60, "saved_at": 5,
      "oauth_base_url": "http://b/x", "client_id": " mine "},
     ("a", "r", 60, 5.0, "http://b/x/", "mine")),
    ({"refreshToken": "r"}, ("", "r", 3600, 0.0, "https://user.orvelo.invalid/orvelo/user/", "orvelo-cli")),
    ({"accessToken": 123, "expiresIn": "7200", "saved_at": "12.5", "client_id": "   "},
     ("123", "", 7200, 12.5, "https://user.orvelo.invalid/orvelo/user/", "orvelo-cli")),
    ({"accessToken": "a", "expiresIn": 0, "savedAt": 99},
     ("a", "", 3600, 0.0, "https://user.orvelo.invalid/orvelo/user/", "orvelo-cli")),
    ({"accessToken": "a", "expiresIn": 99.9},
     ("a", "", 99, 0.0, "https://user.orvelo.invalid/orvelo/user/", "orvelo-cli")),
])
def test_load_fills_defaults(auth_file, stored, expected):
    write_raw(auth_file, stored)
    tokens = oauth.load_saved_tokens()
    assert (tokens.access_token, tokens.refresh_token, tokens.expires_in, tokens.saved_at,
            tokens.oauth_base_url, tokens.client_id) == expected
    assert type(tokens.saved_at) is float and type(tokens.expires_in) is int


def test_load_default_base_follows_environment_not_overrides(auth_file, monkeypatch):
    write_raw(auth_file, {"accessToken": "a"})
    monkeypatch.setenv("ORVELO_OAUTH_BASE_URL", "http://ignored/")
    monkeypatch.setenv("ORVELO_ENV", "staging")
    assert oauth.load_saved_tokens().oauth_base_url == oauth._ENV_DEFAULTS["staging"]["oauth_base_url"]


@pytest.mark.parametrize("stored, error", [
    ({"accessToken": "a", "expiresIn": "7200.5"}, ValueError),
    ({"accessToken": "a", "saved_at": "soon"}, ValueError),
    ({"accessToken": "a", "expiresIn": [1]}, TypeError),
    ({"accessToken": "a", "oauth_base_url": "   "}, RuntimeError),
])
def test_load_conversion_errors_reach_caller(auth_file, stored, error):
    write_raw(auth_file, stored)
    with pytest.raises(error):
        oauth.load_saved_tokens()


# -- clearing ----------------------------------------------------------------------------------

@pytest.mark.parametrize("files, other, removed", [
    ((), False, False),
    (("auth.json",), False, True),
    (("auth.tmp",), False, True),
    (("auth.json", "auth.tmp"), True, True),
    ((), True, False),
])
def test_clear_saved_tokens(auth_file, files, other, removed):
    folder = auth_file.parent
    if files or other:
        folder.mkdir()
    for name in files:
        (folder / name).write_text("{}")
    if other:
        (folder / "sessions.json").write_text("[]")
    assert oauth.clear_saved_tokens() is removed
    assert not (folder / "auth.json").exists() and not (folder / "auth.tmp").exists()
    assert folder.exists() == other


def test_clear_removes_empty_folder_without_claiming_tokens(auth_file):
    auth_file.parent.mkdir()
    assert oauth.clear_saved_tokens() is False
    assert not auth_file.parent.exists()


def test_clear_removes_temp_files_left_by_an_interrupted_save(auth_file):
    """A save killed between writing its own temp sibling and the rename leaves tokens behind."""
    folder = auth_file.parent
    folder.mkdir()
    leftover = folder / "auth.0123456789abcdef.tmp"
    leftover.write_text('{"accessToken": "a"}')
    (folder / "sessions.json").write_text("[]")
    (folder / "other.1234.tmp").write_text("x")
    assert oauth.clear_saved_tokens() is True
    assert sorted(p.name for p in folder.iterdir()) == ["other.1234.tmp", "sessions.json"]


def test_clear_in_a_folder_that_cannot_be_listed(auth_file):
    auth_file.parent.mkdir()
    auth_file.write_text("{}")
    os.chmod(auth_file.parent, 0o300)  # files can be removed, names cannot be listed
    try:
        if os.access(auth_file.parent, os.R_OK):
            pytest.skip("running with privileges that ignore folder permissions")
        assert oauth.clear_saved_tokens() is True
        assert not auth_file.exists()
    finally:
        os.chmod(auth_file.parent, 0o700)


# -- expiry ------------------------------------------------------------------------------------

@pytest.mark.parametrize("access, saved_at, expires_in, now, valid", [
    ("", 0, 3600, 1000.0, False),
    ("a", 0, 3600, 1e12, True),
    ("a", 1000.0, 0, 1e12, True),
    ("a", 1000.0, -5, 1e12, True),
    ("a", 1000.0, 3600, 1000.0 + 3600 - 60, False),
    ("a", 1000.0, 3600, 1000.0 + 3600 - 60.001, True),
])
def test_token_is_still_valid(monkeypatch, access, saved_at, expires_in, now, valid):
    monkeypatch.setattr(time, "time", lambda: now)
    assert oauth._token_is_still_valid(record(access=access, saved_at=saved_at, expires_in=expires_in)) is valid


# -- refresh -----------------------------------------------------------------------------------

def test_refresh_request_and_record(user_service):
    access, refresh = user_service.issue_tokens("u1")
    user_service.expires_in = "120"
    before = time.time()
    tokens = oauth.refresh_tokens(oauth_base_url=user_service.base_url, client_id="cid", refresh_token=refresh)
    [request] = user_service.requests
    assert (request.method, request.path) == ("POST", "/orvelo/user/" + REFRESH)
    assert request.body == ('{"clientId": "cid", "refreshToken": "%s"}' % refresh).encode()
    assert request.header("Orvelo-Authorization") is None
    assert tokens.access_token.startswith("acc-") and tokens.refresh_token.startswith("ref-")
    assert tokens.refresh_token != refresh
    assert (tokens.expires_in, tokens.oauth_base_url, tokens.client_id) == (120, user_service.base_url, "cid")
    assert before <= tokens.saved_at <= time.time()


@pytest.mark.parametrize("reply, expected", [
    ({"accessToken": "top", "expiresIn": 0}, ("top", "old-refresh", 3600)),
    ({"code": 500, "data": {"accessToken": "in-data", "refreshToken": "new", "expiresIn": 9.7}}, ("in-data", "new", 9)),
    (ok({"accessToken": None}), ("", "old-refresh", 3600)),
])
def test_refresh_reply_forms(user_service, reply, expected):
    user_service.script(REFRESH, reply)
    tokens = oauth.refresh_tokens(user_service.base_url, "cid", "old-refresh")
    assert (tokens.access_token, tokens.refresh_token, tokens.expires_in) == expected


@pytest.mark.parametrize("reply, text", [
    (fail(401, "invalid refresh token"), "invalid refresh token"),
    (ok({"nothing": 1}), "OAuth API error code=200"),
    (Reply(status=500, body=b"boom"), "HTTP 500 calling "),
    (Reply(body=b"<html>"), "Invalid JSON response: "),
])
def test_refresh_failures_raise(user_service, reply, text):
    user_service.script(REFRESH, reply)
    with pytest.raises(RuntimeError) as info:
        oauth.refresh_tokens(user_service.base_url, "cid", "old-refresh")
    assert str(info.value).startswith(text)


def test_exchange_code_for_tokens(user_service):
    code = user_service.issue_code("u5")
    tokens = oauth.exchange_code_for_tokens(user_service.base_url, "cid", code, "http://cb", "verifier")
    [request] = user_service.requests
    assert request.path == "/orvelo/user/web/oauth/token.do"
    assert list(request.json()) == ["clientId", "code", "redirectUri", "codeVerifier"]
    assert request.json() == {"clientId": "cid", "code": code, "redirectUri": "http://cb", "codeVerifier": "verifier"}
    assert user_service.access_tokens[tokens.access_token] == "u5"
    with pytest.raises(RuntimeError, match="^invalid code$"):
        oauth.exchange_code_for_tokens(user_service.base_url, "cid", code, "http://cb", "verifier")


# -- saved-token lookups -----------------------------------------------------------------------

def saved(user_service, **fields):
    access, refresh = user_service.issue_tokens("u1")
    values = dict(access=access, refresh=refresh, base=user_service.base_url, client="orvelo-cli")
    values.update(fields)
    tokens = record(**values)
    oauth.save_tokens(tokens)
    return tokens


def test_valid_saved_token_is_returned_without_request(user_service, auth_file):
    tokens = saved(user_service)
    assert oauth.get_valid_token(user_service.base_url, "orvelo-cli") == tokens.access_token
    assert user_service.requests == []


@pytest.mark.parametrize("lookup", ["get_valid_token", "force_refresh_token"])
def test_refresh_on_lookup_saves_new_tokens(user_service, auth_file, lookup):
    expired = lookup == "get_valid_token"
    old = saved(user_service, saved_at=time.time() - (7200 if expired else 0))
    token = getattr(oauth, lookup)(user_service.base_url, "orvelo-cli")
    assert token and token != old.access_token
    assert len(user_service.requests_to(REFRESH)) == 1
    on_disk = oauth.load_saved_tokens()
    assert on_disk.access_token == token and on_disk.refresh_token != old.refresh_token
    assert on_disk.oauth_base_url == user_service.base_url


def test_refresh_only_file_refreshes_at_once(user_service, auth_file):
    _, refresh = user_service.issue_tokens("u1")
    write_raw(auth_file, {"refreshToken": refresh, "oauth_base_url": user_service.base_url.rstrip("/")})
    token = oauth.get_valid_token(user_service.base_url, "orvelo-cli")
    assert token and user_service.access_tokens[token] == "u1"


def test_unstamped_token_needs_forced_refresh(user_service, auth_file):
    tokens = saved(user_service, saved_at=0)
    assert oauth.get_valid_token(user_service.base_url, "orvelo-cli") == tokens.access_token
    assert user_service.requests == []
    assert oauth.force_refresh_token(user_service.base_url, "orvelo-cli") not in (None, tokens.access_token)


@pytest.mark.parametrize("base_suffix, client", [("x/", "orvelo-cli"), ("", "other"), ("", "ORVELO-CLI")])
@pytest.mark.parametrize("lookup", ["get_valid_token", "force_refresh_token"])
def test_other_settings_give_none_and_keep_file(user_service, auth_file, lookup, base_suffix, client):
    saved(user_service, saved_at=1.0)
    before = auth_file.read_bytes()
    assert getattr(oauth, lookup)(user_service.base_url + base_suffix, client) is None
    assert user_service.requests == [] and auth_file.read_bytes() == before


@pytest.mark.parametrize("reply", [
    fail(401, "invalid refresh token"),
    ok({"accessToken": "", "refreshToken": "new"}),
    Reply(status=502, body=b"bad gateway"),
])
@pytest.mark.parametrize("lookup", ["get_valid_token", "force_refresh_token"])
def test_failed_refresh_gives_none_and_keeps_file(user_service, auth_file, lookup, reply):
    saved(user_service, saved_at=1.0)
    before = auth_file.read_bytes()
    user_service.script(REFRESH, reply)
    assert getattr(oauth, lookup)(user_service.base_url, "orvelo-cli") is None
    assert auth_file.read_bytes() == before


@pytest.mark.parametrize("lookup", ["get_valid_token", "force_refresh_token"])
def test_lookups_without_saved_refresh(user_service, auth_file, lookup):
    assert getattr(oauth, lookup)(user_service.base_url, "orvelo-cli") is None
    saved(user_service, refresh="", saved_at=1.0)
    assert getattr(oauth, lookup)(user_service.base_url, "orvelo-cli") is None
    assert user_service.requests == []


# -- one refresh at a time ---------------------------------------------------------------------
# A run that refreshes holds an advisory lock on "auth.lock" beside the credentials file; another
# run waits for it, then reads the file again before refreshing.

posix_locks = pytest.mark.skipif(os.name == "nt", reason="the lock held from the test is a POSIX flock")


def hold_refresh_lock(auth_file):
    import fcntl
    fd = os.open(auth_file.with_suffix(".lock"), os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


@pytest.fixture
def lock_wait_begun(monkeypatch):
    """Set once a run starts waiting on the refresh lock: having read the saved login, it reads how
    long it may wait (REFRESH_LOCK_WAIT_SECONDS, unchanged here) right before its first try. The lock
    file being open is no such sign: the run opens it before it reads the login."""
    begun = threading.Event()

    class WaitBound(float):
        def __add__(self, other):
            begun.set()
            return float(self) + other

        __radd__ = __add__

    monkeypatch.setattr(oauth, "REFRESH_LOCK_WAIT_SECONDS", WaitBound(oauth.REFRESH_LOCK_WAIT_SECONDS))
    return begun


@posix_locks
@pytest.mark.parametrize("lookup", ["get_valid_token", "force_refresh_token"])
def test_a_run_that_waited_uses_the_login_saved_meanwhile(user_service, auth_file, lock_wait_begun, lookup):
    saved(user_service, saved_at=time.time() - 7200)
    fd = hold_refresh_lock(auth_file)
    winner = {}

    def other_run_finishes():
        lock_wait_begun.wait(30)
        winner["tokens"] = saved(user_service, saved_at=time.time())
        os.close(fd)

    other = threading.Thread(target=other_run_finishes)
    other.start()
    try:
        token = getattr(oauth, lookup)(user_service.base_url, "orvelo-cli")
    finally:
        other.join()
    assert token == winner["tokens"].access_token
    assert user_service.requests_to(REFRESH) == []


@posix_locks
def test_a_wait_that_runs_out_goes_on_without_the_lock(user_service, auth_file, monkeypatch):
    saved(user_service, saved_at=time.time() - 7200)
    monkeypatch.setattr(oauth, "REFRESH_LOCK_WAIT_SECONDS", 0.2)
    fd = hold_refresh_lock(auth_file)  # a run stuck for good
    try:
        token = oauth.get_valid_token(user_service.base_url, "orvelo-cli")
    finally:
        os.close(fd)
    assert token and oauth.load_saved_tokens().access_token == token
    assert len(user_service.requests_to(REFRESH)) == 1


def wait_until(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.02)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="open files read from /proc")
def test_a_run_that_waited_on_a_removed_lock_file_locks_the_one_in_its_place(user_service, auth_file):
    # A logout removes the lock file while it holds the lock. A run that waited on that file must not
    # refresh under it while a later run holds the lock on the file now in its place.
    from kit.open_files import descriptors_on

    saved(user_service, saved_at=time.time() - 7200)
    lock = auth_file.with_suffix(".lock")
    held_refresh = user_service.hold(REFRESH)
    removed_one = hold_refresh_lock(auth_file)
    result = {}
    waiter = threading.Thread(
        target=lambda: result.update(token=oauth.get_valid_token(user_service.base_url, "orvelo-cli")))
    waiter.start()
    try:
        wait_until(lambda: descriptors_on(os.getpid(), lock) == 2)  # the test's and the waiting run's
        lock.unlink()
        in_its_place = hold_refresh_lock(auth_file)
        os.close(removed_one)
        wait_until(lambda: descriptors_on(os.getpid(), lock) == 2 or held_refresh.arrived.is_set())
        assert not held_refresh.arrived.is_set(), "refreshed under a removed lock file"
        winner = saved(user_service, saved_at=time.time())  # what the later run saves
        os.close(in_its_place)
    finally:
        held_refresh.release()
        waiter.join(30)
    assert result["token"] == winner.access_token
    assert user_service.requests_to(REFRESH) == []


@posix_locks
@pytest.mark.parametrize("meanwhile", ["logged out", "logged out and in again"])
@pytest.mark.parametrize("lookup", ["get_valid_token", "force_refresh_token"])
def test_a_run_that_waited_while_a_logout_removed_the_login(user_service, auth_file, lock_wait_begun, lookup,
                                                            meanwhile):
    # The test plays the logout: it holds the lock while the run waits for it, removes the login and
    # the lock file as logout does, and lets go. The removed login is never refreshed nor handed out.
    # A forced refresh (the run was using the removed login) gets nothing from a login saved since;
    # a start-up lookup, which holds no login yet, takes that one.
    saved(user_service, saved_at=time.time() - 7200)
    lock = auth_file.with_suffix(".lock")
    logout = hold_refresh_lock(auth_file)
    result = {}
    waiter = threading.Thread(
        target=lambda: result.update(token=getattr(oauth, lookup)(user_service.base_url, "orvelo-cli")))
    waiter.start()
    try:
        assert lock_wait_begun.wait(30), "the run never waited on the lock"
        auth_file.unlink()
        lock.unlink()
        later = None
        if meanwhile == "logged out and in again":
            access, refresh = user_service.issue_tokens("u2")
            later = saved(user_service, access=access, refresh=refresh)
    finally:
        os.close(logout)
        waiter.join(30)
    assert user_service.requests_to(REFRESH) == []
    if later is None:
        assert result["token"] is None and not auth_file.exists()
    else:
        assert result["token"] == (later.access_token if lookup == "get_valid_token" else None)
        assert oauth.load_saved_tokens() == later


@pytest.mark.parametrize("meanwhile", ["another login saved", "logged out", "no longer a login"])
@pytest.mark.parametrize("lookup", ["get_valid_token", "force_refresh_token"])
def test_a_refresh_saves_only_over_the_login_it_renewed(user_service, auth_file, lookup, meanwhile):
    # Something that takes no lock changes the file while the refresh is in flight. The caller gets
    # the new token all the same; the file keeps what that change left.
    old = saved(user_service, saved_at=time.time() - 7200)
    left = {}

    def change_the_file(request):
        if meanwhile == "another login saved":
            saved(user_service, saved_at=time.time())
        elif meanwhile == "logged out":
            auth_file.unlink()
        else:
            write_raw(auth_file, {"accessToken": "a", "expiresIn": "7200.5"})
        left["bytes"] = auth_file.read_bytes() if auth_file.exists() else None
        return None  # then the usual reply

    user_service.script(REFRESH, change_the_file)
    token = getattr(oauth, lookup)(user_service.base_url, "orvelo-cli")
    assert token not in (None, old.access_token) and user_service.access_tokens[token] == "u1"
    assert (auth_file.read_bytes() if auth_file.exists() else None) == left["bytes"]


@pytest.mark.skipif(os.name == "nt", reason="symbolic links and modes are POSIX facilities here")
@pytest.mark.parametrize("in_place", ["nothing", "link to a file", "dangling link", "folder"])
def test_lock_file_is_owner_only_and_never_followed(user_service, auth_file, tmp_path, in_place):
    saved(user_service, saved_at=time.time() - 7200)
    lock = auth_file.with_suffix(".lock")
    target = tmp_path / "elsewhere"
    if in_place == "link to a file":
        target.write_bytes(b"not ours")
        target.chmod(0o644)
        lock.symlink_to(target)
    elif in_place == "dangling link":
        lock.symlink_to(target)
    elif in_place == "folder":
        lock.mkdir()
    token = oauth.get_valid_token(user_service.base_url, "orvelo-cli")
    assert token and oauth.load_saved_tokens().access_token == token  # refreshed, with or without the lock
    if in_place == "nothing":
        assert stat.S_ISREG(os.lstat(lock).st_mode) and stat.S_IMODE(os.lstat(lock).st_mode) == 0o600
        assert lock.read_bytes() == b""
    elif in_place == "link to a file":
        assert target.read_bytes() == b"not ours" and stat.S_IMODE(target.stat().st_mode) == 0o644
    elif in_place == "dangling link":
        assert not target.exists()


def test_logout_after_a_refresh_removes_the_folder(user_service, auth_file):
    saved(user_service, saved_at=time.time() - 7200)
    assert oauth.get_valid_token(user_service.base_url, "orvelo-cli")
    assert oauth.clear_saved_tokens() is True
    assert not auth_file.parent.exists()
