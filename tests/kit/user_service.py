"""A real user service (OAuth and user endpoints) on 127.0.0.1 for tests and demos.

    service = UserService().start()
    service.base_url          # "http://127.0.0.1:<port>/orvelo/user/" (what ORVELO_OAUTH_BASE_URL takes)
    service.frontend_url      # "http://127.0.0.1:<port>/frontend" (what ORVELO_FRONTEND takes)
    service.env()             # {"ORVELO_OAUTH_BASE_URL": ..., "ORVELO_FRONTEND": ...} for a subprocess
    ...
    service.stop()

Without scripting, every endpoint behaves like the real service, backed by in-memory tables:

- POST web/oauth/getTokenByCodeVerifier.do: 425 envelope ("authorization pending") until a browser
  has opened the login page for the verifier's S256 challenge, then a token envelope (once).
- GET <frontend>/authLogin?...: the login page. Visiting it (see tests/kit/browser.py) authorizes its
  code_challenge for `service.login_user` and redirects to the callback address it carries.
- POST web/oauth/refresh.do: a new token pair for a known refresh token, else a 401 envelope.
- POST web/oauth/token.do: a token pair for a code made by `issue_code`, else a 400 envelope.
- POST api/user/validUserToken.do: {"code": 200, "data": {"userId": ...}} for a known access token
  (from `Orvelo-Authorization` or the body's "orveloToken"), else a 401 envelope "token invalid".
- GET web/user/getUser.do: the account of the `x-user-id` header (`service.accounts`), else a 404
  envelope.

Scripting: `service.script(path, *replies)` queues replies for a path (relative to the user-service
base, or absolute when it starts with "/"); they are used in order and the last one repeats. A reply
is a JSON-able value (sent as a 200 JSON body), a `Reply` (status, raw body, headers, delay) or a
callable taking the `Recorded` request and returning either, or None for the usual reply.
`service.redirect(path, location)` answers a path with a 307 redirect. `service.clear_script()` drops
all scripting. `held = service.hold(path)` keeps a request to a path in flight until the test lets it
go: `held.arrived` is set when one comes in, `held.release()` lets it (and later ones) have the usual
reply.

Every request is recorded in `service.requests` (a list of `Recorded`: method, path, query, headers as
an ordered list of (name, value), body bytes); `service.requests_to(path)` filters by path.
A request is recorded before it is answered; one the client gave up on before its reply (a time-out)
may still be on its way: `service.wait_requests_to(path, count, timeout=10)` blocks until that many
requests to the path have arrived (TimeoutError after `timeout`).
"""
from __future__ import annotations

import base64
import dataclasses
import hashlib
import itertools
import json
import secrets
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler
from typing import Any

from kit.local_http import ServedOverHttp, serve_http

BASE_PATH = "/orvelo/user/"
FRONTEND_PATH = "/frontend"


def s256(verifier: str) -> str:
    """The PKCE S256 challenge of a code verifier."""
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


def ok(data: Any) -> dict:
    """A success envelope."""
    return {"code": 200, "data": data}


def fail(code: Any, message: str | None = None, *, key: str = "message") -> dict:
    """A failure envelope; `key` picks "message" or "msg" for the explanation."""
    envelope = {"code": code}
    if message is not None:
        envelope[key] = message
    return envelope


@dataclasses.dataclass
class Reply:
    """One scripted HTTP reply. `body` may be bytes, text or a JSON-able value (encoded as JSON)."""
    status: int = 200
    body: Any = b""
    headers: dict = dataclasses.field(default_factory=dict)
    delay: float = 0.0


class HeldReply:
    """A scripted reply that waits until released, then gives the usual reply (see `UserService.hold`).
    A request is never held longer than `limit` seconds, so a failing test cannot hang the server."""

    def __init__(self, limit: float = 60) -> None:
        self.arrived = threading.Event()
        self._released = threading.Event()
        self._limit = limit

    def __call__(self, request: "Recorded") -> None:
        self.arrived.set()
        self._released.wait(self._limit)
        return None

    def release(self) -> None:
        self._released.set()


@dataclasses.dataclass
class Recorded:
    """One request as the service received it (`at`: time.monotonic() on arrival)."""
    method: str
    path: str
    query: str
    headers: list
    body: bytes
    at: float = dataclasses.field(default_factory=time.monotonic)

    def header(self, name: str, default: str | None = None) -> str | None:
        """The first header with this name (any case), or `default`."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_names(self) -> list:
        return [key for key, _ in self.headers]

    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8"))

    def query_params(self) -> dict:
        return dict(urllib.parse.parse_qsl(self.query, keep_blank_values=True))


class UserService(ServedOverHttp):
    """The fake user service; see the module docstring."""

    def __init__(self, *, marked_port: bool = False) -> None:
        self.marked_port = marked_port  # a port whose number holds 401 or 403 (kit.local_http)
        self.requests: list[Recorded] = []
        self.access_tokens: dict[str, str] = {}   # access token -> user id
        self.refresh_tokens: dict[str, str] = {}  # refresh token -> user id
        self.accounts: dict[str, str] = {}        # user id -> account name
        self.codes: dict[str, str] = {}           # authorization code -> user id
        self.authorized: dict[str, str] = {}      # code challenge -> user id
        self.login_user = "user-1"
        self.expires_in: Any = 7200
        self._scripts: dict[str, list] = {}
        self._lock = threading.Lock()
        self._arrived = threading.Condition()
        self._counter = itertools.count(1)
        self.port = 0

    # -- lifecycle ---------------------------------------------------------------------------
    def start(self) -> "UserService":
        self._server = serve_http(_Handler, name="user-service", marked_port=self.marked_port)
        self._server.service = self  # type: ignore[attr-defined]
        self.port = self._server.server_address[1]
        return self

    # -- addresses ---------------------------------------------------------------------------
    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def base_url(self) -> str:
        return self.origin + BASE_PATH

    @property
    def frontend_url(self) -> str:
        return self.origin + FRONTEND_PATH

    def url(self, path: str) -> str:
        """Full URL of a path relative to the user-service base (or absolute when it starts with /)."""
        return self.origin + self._full_path(path)

    def env(self) -> dict:
        """Environment that points the program's OAuth settings at this service."""
        return {"ORVELO_OAUTH_BASE_URL": self.base_url, "ORVELO_FRONTEND": self.frontend_url}

    # -- tables ------------------------------------------------------------------------------
    def issue_tokens(self, user_id: str | None = None) -> tuple[str, str]:
        """Register and return a fresh (access token, refresh token) pair for a user."""
        user = user_id or self.login_user
        n = next(self._counter)
        access = f"acc-{n}-{secrets.token_hex(6)}"
        refresh = f"ref-{n}-{secrets.token_hex(6)}"
        with self._lock:
            self.access_tokens[access] = user
            self.refresh_tokens[refresh] = user
        return access, refresh

    def issue_code(self, user_id: str | None = None) -> str:
        code = f"code-{secrets.token_hex(6)}"
        with self._lock:
            self.codes[code] = user_id or self.login_user
        return code

    def authorize(self, code_challenge: str, user_id: str | None = None) -> None:
        """Mark a login page's challenge as approved, as a user finishing the browser login does."""
        with self._lock:
            self.authorized[code_challenge] = user_id or self.login_user

    # -- scripting ---------------------------------------------------------------------------
    def script(self, path: str, *replies: Any) -> None:
        with self._lock:
            self._scripts[self._full_path(path)] = list(replies)

    def hold(self, path: str) -> HeldReply:
        held = HeldReply()
        self.script(path, held)
        return held

    def redirect(self, path: str, location: str, status: int = 307) -> None:
        self.script(path, Reply(status=status, headers={"Location": location}))

    def clear_script(self) -> None:
        with self._lock:
            self._scripts.clear()

    def requests_to(self, path: str) -> list[Recorded]:
        full = self._full_path(path)
        return [r for r in list(self.requests) if r.path == full]

    def wait_requests_to(self, path: str, count: int, timeout: float = 10.0) -> list[Recorded]:
        with self._arrived:
            if not self._arrived.wait_for(lambda: len(self.requests_to(path)) >= count, timeout):
                raise TimeoutError(f"user service: {len(self.requests_to(path))} of {count} requests to {path}")
        return self.requests_to(path)

    # -- internals ---------------------------------------------------------------------------
    @staticmethod
    def _full_path(path: str) -> str:
        return path if path.startswith("/") else BASE_PATH + path

    def _scripted(self, request: Recorded) -> Any:
        with self._lock:
            queue = self._scripts.get(request.path)
            if not queue:
                return None
            reply = queue.pop(0) if len(queue) > 1 else queue[0]
        return reply(request) if callable(reply) else reply

    def _token_envelope(self, user: str) -> dict:
        access, refresh = self.issue_tokens(user)
        return ok({"accessToken": access, "refreshToken": refresh, "expiresIn": self.expires_in})

    def _default(self, request: Recorded) -> Any:
        path = request.path
        if path.startswith(FRONTEND_PATH) and path.rstrip("/").endswith("/authLogin"):
            params = request.query_params()
            self.authorize(params.get("code_challenge", ""))
            return Reply(status=302, headers={"Location": params.get("redirect_uri", "/")})
        if not path.startswith(BASE_PATH):
            return Reply(status=404, body=b"not found")
        endpoint = path[len(BASE_PATH):]
        body = _json_or_empty(request.body)
        if endpoint == "web/oauth/getTokenByCodeVerifier.do":
            challenge = s256(str(body.get("codeVerifier", "")))
            with self._lock:
                user = self.authorized.pop(challenge, None)
            if user is None:
                return fail(425, "authorization pending")
            return self._token_envelope(user)
        if endpoint == "web/oauth/refresh.do":
            with self._lock:
                user = self.refresh_tokens.pop(str(body.get("refreshToken", "")), None)
            if user is None:
                return fail(401, "invalid refresh token")
            return self._token_envelope(user)
        if endpoint == "web/oauth/token.do":
            with self._lock:
                user = self.codes.pop(str(body.get("code", "")), None)
            if user is None:
                return fail(400, "invalid code")
            return self._token_envelope(user)
        if endpoint == "api/user/validUserToken.do":
            token = request.header("Orvelo-Authorization") or str(body.get("orveloToken", ""))
            user = self.access_tokens.get(token)
            if user is None:
                return fail(401, "token invalid", key="msg")
            return ok({"userId": user})
        if endpoint == "web/user/getUser.do":
            account = self.accounts.get(request.header("x-user-id") or "")
            if account is None:
                return fail(404, "no such user", key="msg")
            return ok({"account": account, "userId": request.header("x-user-id")})
        if endpoint == "web/oauth/callback.do":
            return Reply(status=200, body=b"<html>Login complete. You may close this window.</html>",
                         headers={"Content-Type": "text/html"})
        return Reply(status=404, body=b"not found")

    def _answer(self, request: Recorded) -> Reply:
        with self._arrived:
            self.requests.append(request)
            self._arrived.notify_all()
        reply = self._scripted(request)
        if reply is None:
            reply = self._default(request)
        if not isinstance(reply, Reply):
            reply = Reply(status=200, body=reply)
        return reply


def _json_or_empty(body: bytes) -> dict:
    try:
        value = json.loads(body.decode("utf-8"))
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:  # keep test output quiet
        pass

    def _handle(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        request = Recorded(self.command, path, query, list(self.headers.items()), body)
        reply = self.server.service._answer(request)  # type: ignore[attr-defined]
        if reply.delay:
            time.sleep(reply.delay)
        payload = reply.body
        content_type = "text/plain; charset=utf-8"
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        elif not isinstance(payload, (bytes, bytearray)):
            payload = json.dumps(payload, ensure_ascii=False).encode("utf-8")
            content_type = "application/json; charset=utf-8"
        headers = {"Content-Type": content_type, **reply.headers}
        self.send_response(reply.status)  # a client that gave up waiting: kit.local_http.CLIENT_LEFT
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = _handle
    do_POST = _handle
