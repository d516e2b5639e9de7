"""A reply that streams on without end, in every framing and for every kind of status: the request
stops reading at the reply cap (or where the framing breaks its grammar), so the process's peak memory
stays near the cap however much is streamed, and the request ends in the failure its status calls for."""
import pytest

from kit.raw_http import RawHttpServer
from kit.request_peak import request_in_child

STREAMED_MIB = 256
_CHUNKED = b"Transfer-Encoding: chunked\r\n"
# Each framing: its header lines and the body's start; bytes of "x" follow without end.
FRAMINGS = {
    "length": (b"Content-Length: 1000000000000\r\n", b""),  # valid, 10^12: the reply says it is huge
    "to-close": (b"", b""),  # no framing: the body runs to the connection's close
    # A chunk that says 2^48 - 1 bytes; a stream of one-byte chunks, which costs the reader its chunk lines
    # more than its bytes, is a row of kit.raw_http's STREAMS.
    "one-endless-chunk": (_CHUNKED, b"ffffffffffff\r\n"),
    # Framings their grammar forbids: the body is never read.
    "chunk-minus-one": (_CHUNKED, b"-1\r\n"),
    "length-past-64-bits": (b"Content-Length: 100000000000000000000\r\n", b""),
    "length-minus": (b"Content-Length: -1\r\n", b""),
}
FORBIDDEN = {"chunk-minus-one", "length-past-64-bits", "length-minus"}
STATUS_LINES = {200: b"200 OK", 401: b"401 Unauthorized", 500: b"500 Oops", 302: b"302 Found\r\nLocation: /moved"}


def expected_end(path, status, framing):
    """(the failure's kind, its status) the request ends with."""
    forbidden = framing in FORBIDDEN
    if status == 200:
        return ("bad_reply" if forbidden else "too_large"), None
    if status == 302 and path == "user-service" and forbidden:
        return "bad_reply", None  # a redirect to be followed has its body read first
    return "status", status  # an error reply, or a redirect refused, keeps its status


@pytest.mark.parametrize("path", ["user-service", "upload"])
@pytest.mark.parametrize("status", STATUS_LINES)
@pytest.mark.parametrize("framing", FRAMINGS)
def test_an_endless_reply_stops_at_the_cap(tmp_path, path, status, framing):
    headers, start = FRAMINGS[framing]
    reply = (b"HTTP/1.1 " + STATUS_LINES[status] + b"\r\nContent-Type: application/json\r\nConnection: close\r\n"
             + headers + b"\r\n" + start)
    attachment = tmp_path / "a.txt"
    attachment.write_bytes(b"hello")
    with RawHttpServer(reply, stream_mib=STREAMED_MIB) as server:
        outcome, failed_status, peak_kib = request_in_child(path, server.url(""), attachment)
    assert (outcome, failed_status) == expected_end(path, status, framing)
    assert peak_kib < 120 * 1024  # the 4 MiB cap and its copies, not the 256 MiB streamed
