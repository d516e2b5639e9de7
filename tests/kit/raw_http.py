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

With `stream_mib` the reply is followed by that many MiB of `filler` repeated (b"x" by default; a
chunk, an interim reply), made as they are sent (a service that streams without end after its head),
until the client goes away.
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
                 read_chunk: int = 16384, stream_mib: int = 0, filler: bytes = b"x") -> None:
        self.reply = reply
        self.stream_mib = stream_mib
        self.filler = filler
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
                filler = self.filler * max(1, (1 << 20) // len(self.filler))  # whole units, about 1 MiB
                sent = 0
                while sent < self.stream_mib << 20:
                    if self._closing.is_set():
                        return
                    conn.sendall(filler)
                    sent += len(filler)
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
# Words of the host's client that never reach a failure line (looked for as words, kit.words: the line
# quotes an address, whose port may hold any digits).
HOST_WORDS = ("IncompleteRead", "bytes read", "headers\n", "100 headers", "SSH-2.0", "RemoteDisconnected",
              "Remote end closed", "BadStatusLine", "HTTPException", "codec", "recursion", "4300")


# Framings the host's client reads (or reads its own way) but whose grammar forbids them: each is a
# 2xx reply around a body that reads well as the file service's reply, so only its framing is wrong.
FRAMED_BODY = b'{"relative_path": "up/a.txt"}'  # 29 bytes, 1d in hex
_CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"


def _one_chunk(size_line: bytes, head: bytes = _CHUNKED_HEAD) -> bytes:
    return head + size_line + b"\r\n" + FRAMED_BODY + b"\r\n0\r\n\r\n"


def _lengths(*values: str) -> bytes:
    head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
    head += "".join(f"Content-Length: {value}\r\n" for value in values)
    return (head + "\r\n").encode("latin-1") + FRAMED_BODY


BAD_FRAMINGS = {
    "chunk-minus-one": _one_chunk(b"-1"),
    "chunk-plus": _one_chunk(b"+1d"),
    "chunk-0x": _one_chunk(b"0x1d"),
    "chunk-underscore": _one_chunk(b"1_d"),
    "chunk-leading-blank": _one_chunk(b" 1d"),
    "chunk-17-digits": _one_chunk(b"0" * 15 + b"1d"),
    "chunk-empty-size": _one_chunk(b";x=1"),
    "chunk-longer-than-said": _one_chunk(b"1c"),
    "chunk-line-endless": _CHUNKED_HEAD + b"1d;" + b"e" * 70000 + b"\r\n" + FRAMED_BODY + b"\r\n0\r\n\r\n",
    "length-huge": _lengths("100000000000000000000"),
    "length-plus": _lengths("+29"),
    "length-underscore": _lengths("2_9"),
    "length-minus": _lengths("-1"),
    "length-0x": _lengths("0x1d"),
    "length-superscript": _lengths("\u00b2\u00b9"),
    "length-empty": _lengths(""),
    "length-two-disagree": _lengths("29", "30"),
    "length-list-disagree": _lengths("29, 28"),
    "coding-not-chunked-last": _one_chunk(b"1d", _CHUNKED_HEAD.replace(b"chunked", b"chunked, gzip")),
    "coding-identity": _lengths("29").replace(b"Connection", b"Transfer-Encoding: identity\r\nConnection"),
    "coding-in-http-1.0": _one_chunk(b"1d", _CHUNKED_HEAD.replace(b"HTTP/1.1", b"HTTP/1.0")),
}
# Framings the grammar allows, each read whole.
GOOD_FRAMINGS = {
    "chunk-upper-hex": _one_chunk(b"1D"),
    "chunk-extension": _one_chunk(b"01d ;name=value"),
    "coding-any-case": _one_chunk(b"1d", _CHUNKED_HEAD.replace(b"chunked", b"Chunked")),
    "length-leading-zeros": _lengths("00029"),
    "length-list-agree": _lengths("29, 29"),
    "length-two-agree": _lengths("29", "29"),
    "chunk-trailer": _CHUNKED_HEAD + b"1d\r\n" + FRAMED_BODY + b"\r\n0\r\nX-Sum: 1\r\n\r\n",
}


# Replies that stream on without end (RawHttpServer's `stream_mib` of `filler`) where the client must
# stop reading: at the reply cap, at the head's own bound, or where the framing breaks its grammar.
# Each is (reply, filler, the failure's kind).
_BIG_HEADER = b"X-Pad: " + b"v" * 65000 + b"\r\n"  # one header line within the host's own limit
STREAMS = {
    "chunk-minus-one": (BAD_FRAMINGS["chunk-minus-one"], b"x", "bad_reply"),
    "length-huge": (BAD_FRAMINGS["length-huge"], b"x", "bad_reply"),
    "length-minus": (BAD_FRAMINGS["length-minus"], b"x", "bad_reply"),
    "one-byte-chunks": (_CHUNKED_HEAD, b"1\r\nx\r\n", "too_large"),
    "one-byte-chunks-401": (_CHUNKED_HEAD.replace(b"200 OK", b"401 No"), b"1\r\nx\r\n", "status"),
    "one-byte-chunks-302": (_CHUNKED_HEAD.replace(b"200 OK", b"302 Found\r\nLocation: /moved"), b"1\r\nx\r\n",
                            "status"),
    "endless-continue": (b"", b"HTTP/1.1 100 Continue\r\n\r\n", "bad_reply"),
    "interim-with-large-heads": (b"", b"HTTP/1.1 103 Early Hints\r\n" + _BIG_HEADER * 98 + b"\r\n", "bad_reply"),
}


def interim_replies(*statuses: int) -> bytes:
    """Interim replies of these statuses, each with a header, then a whole 200 reply."""
    interim = b"".join(b"HTTP/1.1 %d Interim\r\nLink: </a.css>\r\n\r\n" % status for status in statuses)
    return interim + http_reply(FRAMED_BODY)
