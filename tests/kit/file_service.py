"""A real file service for tests: the multipart upload endpoint on 127.0.0.1.

Start one with the `file_service` fixture (tests/kit/fixtures_file_service.py) or by hand::

    with FileService() as svc:
        svc.base_url            # "http://127.0.0.1:<port>" (no trailing slash)
        svc.upload_url          # base_url + "/api/v2/upload_attachment"

The port is random and never contains the digit runs 401, 403, 10060, 10061 or 11001, so an error
text that quotes the address never looks like an auth or network marker.

Every request the server receives (any method, any path) is recorded, in arrival order, in
`svc.requests` as a `RecordedRequest`:
    .method, .path (with query), .headers (list of (name, value) pairs in wire order),
    .header(name) (first value, case-insensitive, or None), .has_header(name), .body (raw bytes),
    .boundary (from the Content-Type, or None), .parts (list of `Part`, parsed strictly from the
    body when it is multipart; [] otherwise), .part(name) (first part with that field name).
A `Part` has .name, .filename (None when the disposition has none), .headers (list of raw header
lines, decoded as UTF-8), .content_type (stripped; None when absent), .content (bytes) and .text
(content decoded as UTF-8). Parsing is strict: a body that breaks the delimiter layout raises
ValueError from .parts, so byte-exact checks belong on .body. `svc.uploads`
lists only the POSTs to the upload path. `svc.wait_for_requests(n, timeout=5)` blocks until n
requests have arrived.

Replies are scripted: each request takes the next queued `Reply`; when the queue is empty the
default reply answers (a success envelope). Queue replies with
    svc.reply_success(relative_path=None)   # 200 {"relative_path": ..., "filename": ..., "size": n}
                                            # default path: "uploads/<thread_id>/<filename>"
    svc.reply_json(obj, status=200)         # any JSON value, compact
    svc.reply_status(status, body=b"")      # an error status with a raw body (bytes or text)
    svc.reply_raw(body, status=200, content_type="text/plain")  # e.g. b"not json", b""
    svc.reply_redirect(location, status=302)
    svc.reply(Reply(...))                   # full control: status, body, headers, delay, drop
`Reply.delay` sleeps that many seconds before answering; `Reply.drop=True` closes the connection
without any reply. `svc.default_reply` may be replaced by a Reply or by a callable taking the
RecordedRequest and returning a Reply.
"""
from __future__ import annotations

import dataclasses
import http.server
import json
import socket
import threading
import time
from typing import Callable, Optional, Union

from kit.local_http import ServedOverHttp, serve_http

UPLOAD_PATH = "/api/v2/upload_attachment"


@dataclasses.dataclass
class Part:
    name: Optional[str]
    filename: Optional[str]
    headers: list
    content: bytes

    @property
    def content_type(self) -> Optional[str]:
        for line in self.headers:
            key, _, value = line.partition(":")
            if key.strip().lower() == "content-type":
                return value.strip()
        return None

    @property
    def text(self) -> str:
        return self.content.decode("utf-8")


@dataclasses.dataclass
class RecordedRequest:
    method: str
    path: str
    headers: list
    body: bytes

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def has_header(self, name: str) -> bool:
        return any(key.lower() == name.lower() for key, _ in self.headers)

    @property
    def boundary(self) -> Optional[str]:
        ctype = self.header("Content-Type") or ""
        marker = "boundary="
        if not ctype.startswith("multipart/form-data") or marker not in ctype:
            return None
        return ctype.split(marker, 1)[1]

    @property
    def parts(self) -> list:
        if self.boundary is None:
            return []
        return parse_multipart(self.body, self.boundary)

    def part(self, name: str) -> Optional[Part]:
        for p in self.parts:
            if p.name == name:
                return p
        return None


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    content_type: str = "application/json"
    headers: dict = dataclasses.field(default_factory=dict)
    delay: float = 0.0
    drop: bool = False


def parse_multipart(body: bytes, boundary: str) -> list:
    """Strict RFC 7578 parsing: raises ValueError on any deviation from the delimiter layout."""
    delim = b"--" + boundary.encode("ascii")
    if not body.startswith(delim + b"\r\n"):
        raise ValueError("body does not start with the delimiter line")
    closing = b"\r\n" + delim + b"--\r\n"
    if not body.endswith(closing):
        raise ValueError("body does not end with the closing delimiter line")
    inner = body[len(delim) + 2 : -len(closing)]
    parts = []
    for chunk in inner.split(b"\r\n" + delim + b"\r\n"):
        head, sep, content = chunk.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("part without a blank line after its headers")
        lines = head.decode("utf-8").split("\r\n")
        name = filename = None
        for line in lines:
            key, _, value = line.partition(":")
            if key.lower() == "content-disposition":
                for item in value.split(";")[1:]:
                    k, _, v = item.strip().partition("=")
                    if v.startswith('"') and v.endswith('"'):
                        v = v[1:-1]
                    if k == "name":
                        name = v
                    elif k == "filename":
                        filename = v
        parts.append(Part(name=name, filename=filename, headers=lines, content=content))
    return parts


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FileService/1"

    def log_message(self, *args):  # keep test output quiet
        pass

    def _handle(self):
        svc: FileService = self.server.file_service  # type: ignore[attr-defined]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec = RecordedRequest(self.command, self.path, list(self.headers.items()), body)
        reply = svc._take_reply(rec)
        svc._record(rec)
        if reply.delay:
            time.sleep(reply.delay)
        if reply.drop:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        for key, value in reply.headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply.body)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


class FileService(ServedOverHttp):
    def __init__(self, *, marked_port: bool = False):
        self.marked_port = marked_port  # a port whose number holds 401 or 403 (kit.local_http)
        self.requests: list = []
        self._queue: list = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self.default_reply: Union[Reply, Callable[[RecordedRequest], Reply]] = self._success_for
        self.port = 0

    # -- life cycle --------------------------------------------------------------------------
    def start(self) -> "FileService":
        self._server = serve_http(_Handler, name="file-service", marked_port=self.marked_port)
        self._server.file_service = self  # type: ignore[attr-defined]
        self.port = self._server.server_address[1]
        return self

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def upload_url(self) -> str:
        return self.base_url + UPLOAD_PATH

    @property
    def uploads(self) -> list:
        with self._lock:
            return [r for r in self.requests if r.method == "POST" and r.path == UPLOAD_PATH]

    # -- scripting ---------------------------------------------------------------------------
    def reply(self, reply: Reply) -> None:
        with self._lock:
            self._queue.append(reply)

    def reply_success(self, relative_path: Optional[str] = None) -> None:
        self.reply(_Deferred(relative_path))  # type: ignore[arg-type]

    def reply_json(self, obj, status: int = 200) -> None:
        self.reply(Reply(status=status, body=json.dumps(obj).encode("utf-8")))

    def reply_status(self, status: int, body: Union[bytes, str] = b"") -> None:
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.reply(Reply(status=status, body=body, content_type="text/plain"))

    def reply_raw(self, body: Union[bytes, str], status: int = 200,
                  content_type: str = "text/plain") -> None:
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.reply(Reply(status=status, body=body, content_type=content_type))

    def reply_redirect(self, location: str, status: int = 302) -> None:
        self.reply(Reply(status=status, headers={"Location": location}, content_type="text/plain"))

    def wait_for_requests(self, count: int, timeout: float = 5.0) -> list:
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self.requests)} of {count} requests arrived")
                self._arrived.wait(left)
            return list(self.requests)

    # -- internals ---------------------------------------------------------------------------
    def _success_for(self, rec: RecordedRequest) -> Reply:
        return self._success(rec, None)

    @staticmethod
    def _success(rec: RecordedRequest, relative_path: Optional[str]) -> Reply:
        try:
            file_part = rec.part("file")
            thread_part = rec.part("thread_id")
        except ValueError:
            file_part = thread_part = None
        filename = (file_part.filename if file_part else None) or "upload"
        thread = thread_part.text if thread_part else ""
        if relative_path is None:
            relative_path = f"uploads/{thread}/{filename}"
        envelope = {"relative_path": relative_path, "filename": filename,
                    "size": len(file_part.content) if file_part else 0}
        return Reply(body=json.dumps(envelope).encode("utf-8"))

    def _take_reply(self, rec: RecordedRequest) -> Reply:
        with self._lock:
            scripted = self._queue.pop(0) if self._queue else None
        if isinstance(scripted, _Deferred):
            return self._success(rec, scripted.relative_path)
        if scripted is not None:
            return scripted
        default = self.default_reply
        return default(rec) if callable(default) else default

    def _record(self, rec: RecordedRequest) -> None:
        with self._arrived:
            self.requests.append(rec)
            self._arrived.notify_all()


@dataclasses.dataclass
class _Deferred:
    relative_path: Optional[str]
