"""The kit's HTTP servers when a client leaves before its exchange is over (a time-out, a run that
ended): the exchange ends without a word, wherever the server was reading or writing, while a fault
of the kit itself still shows its traceback."""
import contextlib
import socket
import struct
import threading

import pytest

from kit import file_service, user_service
from kit.wheel_server import FolderServer

# Far more than the socket buffers of both ends hold: the server is still writing when the client leaves.
LARGE = 32 * 1024 * 1024


@contextlib.contextmanager
def _file_service(tmp_path, body):
    with file_service.FileService() as svc:
        svc.default_reply = file_service.Reply(body=body)
        yield svc, f"POST {file_service.UPLOAD_PATH}"


@contextlib.contextmanager
def _user_service(tmp_path, body):
    with user_service.UserService() as svc:
        svc.script("web/user/getUser.do", user_service.Reply(body=body))
        yield svc, f"GET {user_service.BASE_PATH}web/user/getUser.do"


@contextlib.contextmanager
def _folder_server(tmp_path, body):
    folder = tmp_path / "wheels"
    folder.mkdir()
    (folder / "large.whl").write_bytes(body)
    with FolderServer(folder) as svc:
        yield svc, "GET /large.whl"


SERVERS = {"file service": _file_service, "user service": _user_service, "wheel server": _folder_server}


def _exchanges_ended(served):
    """A semaphore released each time the server is done with a connection, after it dealt with any
    error of the exchange (socketserver calls shutdown_request last)."""
    ended = threading.Semaphore(0)
    server = served._server
    shut_down = server.shutdown_request

    def shutdown_request(request):
        shut_down(request)
        ended.release()

    server.shutdown_request = shutdown_request
    return ended


def _reset(sock):
    # Closing with a zero linger sends a reset, as a client that gives up does.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def _leave_while_the_server_reads(port, request_line):
    # The head promises a body that never comes whole.
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(f"{request_line} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n".encode())
    _reset(sock)


def _leave_while_the_server_writes(port, request_line):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(f"{request_line} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n".encode())
    assert sock.recv(1) == b"H"  # the reply has begun
    _reset(sock)


@pytest.mark.parametrize("leave", [_leave_while_the_server_reads, _leave_while_the_server_writes],
                         ids=["while-it-reads", "while-it-writes"])
@pytest.mark.parametrize("server", SERVERS)
def test_a_client_that_leaves_early_ends_its_exchange_quietly(capsys, tmp_path, server, leave):
    with SERVERS[server](tmp_path, b"x" * LARGE) as (svc, request_line):
        ended = _exchanges_ended(svc)
        leave(svc.port, request_line)
        assert ended.acquire(timeout=30)
    assert "Traceback" not in capsys.readouterr().err


def test_a_fault_of_the_kit_still_shows_its_traceback(capsys, tmp_path):
    with _file_service(tmp_path, b"") as (svc, request_line):
        svc.default_reply = lambda request: 1 / 0
        ended = _exchanges_ended(svc)
        with socket.create_connection(("127.0.0.1", svc.port), timeout=30) as sock:
            sock.sendall(f"{request_line} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n".encode())
            assert ended.acquire(timeout=30)
    err = capsys.readouterr().err
    assert "Traceback" in err and "ZeroDivisionError" in err, err
