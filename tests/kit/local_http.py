"""The kit's HTTP servers: a random 127.0.0.1 port free of the digit runs that error texts are tested
for (kit.scripted_agent.is_safe_port), served from a daemon thread, stopped by `stop()` or a `with` block.
A test about exactly those digits asks for a marked port instead (`marked_port_socket`, or a server's
`marked_port=True`): a free port whose number holds 401 or 403.

A client that leaves before its exchange is over (a time-out, a dropped connection, a run that ended),
which a handler meets as one of CLIENT_LEFT wherever it reads or writes, ends that exchange quietly;
any other error of a handler is the kit's own fault and is printed with its traceback as usual.

    class MyService(ServedOverHttp):
        def start(self):
            self._server = serve_http(MyHandler, name="my-service")
            self.port = self._server.server_address[1]
            return self
"""
from __future__ import annotations

import random
import socket
import sys
import threading
from http.server import ThreadingHTTPServer

from kit.scripted_agent import is_safe_port


def safe_port_socket() -> socket.socket:
    """A listening-ready socket bound to a random 127.0.0.1 port free of the forbidden digit runs."""
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        if is_safe_port(sock.getsockname()[1]):
            return sock
        sock.close()


def marked_port_socket(digits: tuple = ("401", "403")) -> socket.socket:
    """A socket bound (not yet listening) to a free 127.0.0.1 port whose number holds one of `digits`
    (401 or 403): for tests that such an address is never read as a rejected token. Until the caller
    listens on it, a connection to the port is refused."""
    marked = [port for port in range(1024, 65536) if any(run in str(port) for run in digits)]
    for port in random.sample(marked, len(marked)):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind(("127.0.0.1", port))
        except OSError:
            sock.close()
            continue
        return sock
    raise RuntimeError(f"no free port holds {' or '.join(digits)}")


# How a client's early close reaches the server: a read or write on its connection fails with one of these.
CLIENT_LEFT = (ConnectionResetError, BrokenPipeError, ConnectionAbortedError)


class _KitHttpServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address) -> None:
        if isinstance(sys.exc_info()[1], CLIENT_LEFT):
            return
        super().handle_error(request, client_address)


def serve_http(handler, *, name: str, marked_port: bool = False) -> ThreadingHTTPServer:
    """A threading HTTP server for `handler` on a safe port (a marked one with `marked_port`), already
    serving from a daemon thread."""
    sock = marked_port_socket() if marked_port else safe_port_socket()
    server = _KitHttpServer(sock.getsockname(), handler, bind_and_activate=False)
    server.socket.close()
    server.socket = sock
    server.server_activate()
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, name=name, daemon=True).start()
    return server


class ServedOverHttp:
    """Stop and `with` for a kit server whose `start()` sets `_server` (from serve_http) and returns self."""

    _server: ThreadingHTTPServer | None = None

    def start(self):
        raise NotImplementedError

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
