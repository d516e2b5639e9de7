"""A bare HTTP server on 127.0.0.1 that answers every request with the same scripted bytes, at a
scripted pace: for replies the kit's services never send (a reply that trickles in, a body with no
length, one larger than any client should read).

    with RawHttpServer(reply_bytes, pace=0.25, pace_from=40) as server:
        server.url("/x")          # "http://127.0.0.1:<port>/x"
        server.connections        # connections accepted so far
        server.bodies             # the request bodies read in full, in order

The request is read (its head and any Content-Length body) before the reply is sent. The first
`pace_from` bytes of the reply go at once; each later byte follows `pace` seconds after the one
before. The connection is closed after the reply (or when the client goes away).

With `read_pace` the request body is read slowly: `read_chunk` bytes at a time, each read
`read_pace` seconds after the one before (a long pace is a service that stops reading). The
connections then take a small receive buffer, so that the client's sending waits on these reads
instead of handing the body to the host's buffers at once.

With `tls` (an ssl.SSLContext for the server side, see `self_signed_tls`) the server speaks https.
"""
from __future__ import annotations

import pathlib
import shutil
import socket
import ssl
import subprocess
import threading

from kit.local_http import safe_port_socket


class RawHttpServer:
    def __init__(self, reply: bytes, pace: float = 0.0, pace_from: int = 0,
                 tls: ssl.SSLContext | None = None, read_pace: float = 0.0,
                 read_chunk: int = 16384) -> None:
        self.reply = reply
        self.tls = tls
        self.pace = pace
        self.pace_from = pace_from
        self.read_pace = read_pace
        self.read_chunk = read_chunk
        self.connections = 0
        self.bodies: list[bytes] = []
        self._sock = safe_port_socket()
        if read_pace > 0:  # set before listening: the accepted connections inherit it
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, read_chunk)
        self._sock.listen(16)
        self._sock.settimeout(0.05)  # accept() wakes up to see the server closing
        self.port = self._sock.getsockname()[1]
        self._closing = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="raw-http", daemon=True)

    def url(self, path: str = "/") -> str:
        scheme = "https" if self.tls else "http"
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def __enter__(self) -> "RawHttpServer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._closing.set()
        self._thread.join(timeout=5)
        self._sock.close()

    def _serve(self) -> None:
        while not self._closing.is_set():
            try:
                conn, _ = self._sock.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            conn.settimeout(None)
            self.connections += 1
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn: socket.socket) -> None:
        try:
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
        except OSError:
            conn.close()
            return  # the client refused the handshake
        with conn:
            try:
                body = self._read_request(conn)
                if self._closing.is_set():
                    return
                if body is not None:
                    self.bodies.append(body)
                paced_from = self.pace_from if self.pace > 0 else len(self.reply)
                conn.sendall(self.reply[:paced_from])
                for i in range(paced_from, len(self.reply)):
                    if self._closing.wait(self.pace):
                        return
                    conn.sendall(self.reply[i:i + 1])
            except OSError:
                return  # the client went away

    def _read_request(self, conn: socket.socket) -> bytes | None:
        """The request's body; None when it did not arrive whole."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            if self.read_pace > 0 and self._closing.wait(self.read_pace):
                return None
            chunk = conn.recv(self.read_chunk if self.read_pace > 0 else 65536)
            if not chunk:
                return None
            body += chunk
        return body


def http_reply(body: bytes, status: str = "200 OK", length: bool = True, headers: dict | None = None) -> bytes:
    """The bytes of one HTTP/1.1 reply; without `length` the body runs to the connection's close."""
    lines = [f"HTTP/1.1 {status}", "Content-Type: application/json", "Connection: close"]
    if length:
        lines.append(f"Content-Length: {len(body)}")
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def self_signed_tls(folder: pathlib.Path) -> tuple[ssl.SSLContext, pathlib.Path] | None:
    """A server context with a new certificate for 127.0.0.1, and the certificate file a client
    trusts it by (SSL_CERT_FILE); None when no `openssl` command is there to make one."""
    if shutil.which("openssl") is None:
        return None
    key, cert = folder / "key.pem", folder / "cert.pem"
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                           "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1"], capture_output=True)
    if made.returncode != 0:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context, cert


def chunked_reply(chunks: list[bytes], last: bool = True) -> bytes:
    """A chunked HTTP/1.1 reply of `chunks`; without `last` the terminating chunk never comes."""
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    body = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for chunk in chunks)
    return head + body + (b"0\r\n\r\n" if last else b"")


# Replies that are no whole HTTP reply a client can read, each with the kind of failure it is and
# the reason the client words it with. Each cut one holds a JSON object that reads well on its own.
_PROMISING_100 = http_reply(b'{"relative_path": "up/a.txt"}', length=False, headers={"Content-Length": "100"})
BROKEN_REPLIES = {
    "cut-length": (_PROMISING_100, "unreachable", "the connection broke off before the whole reply arrived"),
    "cut-mid-chunk": (chunked_reply([b'{"relative_path": "up/a.txt"}'])[:-20], "unreachable",
                      "the connection broke off before the whole reply arrived"),
    "no-last-chunk": (chunked_reply([b'{"relative_path": "up/a.txt"}'], last=False), "unreachable",
                      "the connection broke off before the whole reply arrived"),
    "closed-before-reply": (b"", "unreachable", "the connection broke off before the whole reply arrived"),
    "not-http": (b"SSH-2.0-OpenSSH_9.2p1\r\n", "bad_reply", "the reply is not HTTP"),
    "many-headers": (b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-%d: y\r\n" % i for i in range(101)) + b"\r\n{}",
                     "bad_reply", "the reply's headers cannot be read"),
    "gzip": (http_reply(b'\x1f\x8b\x08\x00{"relative_path": "up/a.txt"}', headers={"Content-Encoding": "gzip"}),
             "bad_reply", "the reply is compressed (Content-Encoding), which the program does not read"),
}
# Words of the host's client that never reach a failure line.
HOST_WORDS = ("IncompleteRead", "bytes read", "headers\n", "100 headers", "SSH-2.0", "RemoteDisconnected",
              "Remote end closed", "BadStatusLine", "HTTPException", "codec", "recursion", "4300")
