"""Attachment upload against the real file service: the multipart body byte for byte, headers,
path handling, reply handling, failures and their texts, and the executor hand-off."""
import asyncio
import dataclasses
import gc
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import weakref

import pytest

from cli import upload_gate as ug
from kit.file_service import FileService, Reply
from kit.raw_http import (BAD_FRAMINGS, BROKEN_REPLIES, GOOD_FRAMINGS, HOST_WORDS, RawHttpServer, http_reply,
                          interim_replies)
from kit.words import words_in

LocalAttachment = ug.LocalAttachment
BOUNDARY = re.compile(r"^----helm-desk-upload-[0-9a-f]{32}$")


def run_upload(base_url, attachments, **kw):
    args = dict(user_id="u-1", thread_id="th-1", token="tok-secret-123456", debug=False)
    args.update(kw)
    return asyncio.run(ug.upload_attachments(base_url=base_url, attachments=attachments, **args))


def make_file(name, data=b"hello"):
    path = os.path.join(os.getcwd(), name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# -- the record -------------------------------------------------------------------------------

def test_local_attachment_record():
    a = LocalAttachment("~/x.pdf")
    assert (a.path, a.description, a.type) == ("~/x.pdf", "", "")
    assert [f.name for f in dataclasses.fields(a)] == ["path", "description", "type"]
    assert LocalAttachment.__doc__ == "A local file to upload before sending a query."
    a.type = "image/png"
    assert a == LocalAttachment(path="~/x.pdf", type="image/png")
    with pytest.raises(TypeError):
        LocalAttachment()


# -- the request, byte for byte ---------------------------------------------------------------

def test_request_bytes_headers_and_entry(file_service):
    path = make_file("report.csv", b"a,b\r\n1,2\n\x00\xff")
    file_service.reply_success("files/th-1/report.csv")
    entries = run_upload(file_service.base_url + "/",
                         [LocalAttachment(path, description="Q3 numbers \u00fc")])
    assert entries == [{"file_path": "files/th-1/report.csv", "type": "text/csv",
                        "description": "Q3 numbers \u00fc"}]
    assert list(entries[0]) == ["file_path", "type", "description"]
    (req,) = file_service.requests
    assert (req.method, req.path) == ("POST", "/api/v2/upload_attachment")
    boundary = req.boundary
    assert BOUNDARY.match(boundary) and len(boundary) == 53
    assert req.header("Content-Type") == "multipart/form-data; boundary=" + boundary
    b = boundary.encode()
    assert req.body == (
        b"--" + b + b"\r\n"
        b'Content-Disposition: form-data; name="file"; filename="report.csv"\r\n'
        b"Content-Type: text/csv\r\n\r\n"
        b"a,b\r\n1,2\n\x00\xff\r\n"
        b"--" + b + b"\r\n"
        b'Content-Disposition: form-data; name="thread_id"\r\n\r\n'
        b"th-1\r\n"
        b"--" + b + b"\r\n"
        b'Content-Disposition: form-data; name="user_id"\r\n\r\n'
        b"u-1\r\n"
        b"--" + b + b"--\r\n")
    assert req.header("Content-Length") == str(len(req.body))
    assert req.header("Orvelo-Authorization") == "tok-secret-123456"
    assert req.header("x-user-token") == "tok-secret-123456"
    assert req.header("x-user-id") == "u-1"
    names = [k.lower() for k, _ in req.headers]
    ours = [n for n in names if n in ("content-type", "orvelo-authorization", "x-user-token",
                                      "x-user-id")]
    assert ours == ["content-type", "orvelo-authorization", "x-user-token", "x-user-id"]
    assert "accept" not in names


def test_each_file_gets_its_own_boundary_in_order(file_service):
    paths = [make_file("a.txt", b"A"), make_file("b.bin.unknownext", b"")]
    entries = run_upload(file_service.base_url, [LocalAttachment(p) for p in paths])
    assert [e["file_path"] for e in entries] == ["uploads/th-1/a.txt",
                                                 "uploads/th-1/b.bin.unknownext"]
    assert [e["type"] for e in entries] == ["text/plain", "file"]
    first, second = file_service.uploads
    assert first.boundary != second.boundary
    part = second.part("file")
    assert part.content == b"" and part.content_type == "file"
    assert second.body.count(b"\r\n\r\n\r\n--") == 1  # empty content still ends with CRLF


@pytest.mark.parametrize("suffix", ["", "/", "//", "///"])
def test_trailing_slashes_on_base_url(file_service, suffix):
    run_upload(file_service.base_url + suffix, [LocalAttachment(make_file("x.txt"))])
    assert file_service.requests[0].path == "/api/v2/upload_attachment"


@pytest.mark.parametrize("token, user_id, expect", [
    ("", "", set()),
    (None, "u9", {"x-user-id"}),
    ("t", "", {"orvelo-authorization", "x-user-token"}),
])
def test_identity_headers_only_when_set(file_service, token, user_id, expect):
    run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))],
               token=token, user_id=user_id, thread_id="")
    req = file_service.requests[0]
    present = {k.lower() for k, _ in req.headers} & {"orvelo-authorization", "x-user-token",
                                                    "x-user-id"}
    assert present == expect
    assert req.part("user_id").content == user_id.encode()
    assert req.part("thread_id").content == b""


def test_given_type_is_sent_verbatim(file_service):
    entries = run_upload(file_service.base_url,
                         [LocalAttachment(make_file("photo.txt"), type=" image/png ")])
    assert entries[0]["type"] == " image/png "
    assert b"\r\nContent-Type:  image/png \r\n\r\n" in file_service.requests[0].body


def test_tilde_path_and_symlink_name(file_service, isolated_home):
    (isolated_home / "data-2024.csv").write_bytes(b"x,y\r\n")
    os.symlink(isolated_home / "data-2024.csv", isolated_home / "latest.csv")
    entries = run_upload(file_service.base_url, [LocalAttachment("~/latest.csv")])
    part = file_service.requests[0].part("file")
    assert part.filename == "data-2024.csv" and part.content == b"x,y\r\n"
    assert entries[0]["type"] == "text/csv"


def test_unicode_file_name_goes_verbatim(file_service):
    run_upload(file_service.base_url, [LocalAttachment(make_file("\u62a5\u544a 1.txt"))])
    assert b'filename="\xe6\x8a\xa5\xe5\x91\x8a 1.txt"' in file_service.requests[0].body


@pytest.mark.skipif(os.name == "nt", reason="such names cannot exist on Windows")
def test_quote_and_line_breaks_in_file_name_are_percent_encoded(file_service):
    path = make_file('a"b\r\nc.txt')
    run_upload(file_service.base_url, [LocalAttachment(path)])
    req = file_service.requests[0]
    assert b'filename="a%22b%0D%0Ac.txt"\r\nContent-Type: text/plain\r\n' in req.body
    assert [p.name for p in req.parts] == ["file", "thread_id", "user_id"]


# -- local failures ---------------------------------------------------------------------------

@pytest.mark.parametrize("typed", ["~/report.pdf", "", "missing/../nope.txt", "."])
def test_not_found_quotes_the_path_as_typed(file_service, typed):
    with pytest.raises(FileNotFoundError) as info:
        run_upload(file_service.base_url, [LocalAttachment(typed)])
    assert str(info.value) == "Attachment not found: " + typed
    assert file_service.requests == []


def _into_own_folder(home, kind):
    """Lays out one way for a typed path to reach a file in ~/.orvelo; returns the typed path."""
    own = home / ".orvelo"
    if kind == "folder is a link":
        real = home.parent / "kept-elsewhere"
        real.mkdir()
        own.symlink_to(real)
    else:
        own.mkdir()
    (own / "auth.json").write_text('{"access_token": "SAVED-LOGIN-SECRET"}')
    repo = pathlib.Path.cwd() / "repo"
    repo.mkdir()
    if kind == "link in a repository":
        (repo / "report.txt").symlink_to(own / "auth.json")
        return "repo/report.txt"
    if kind == "link to the folder":
        (repo / "cfg").symlink_to(own)
        return "repo/cfg/auth.json"
    if kind == "dot-dot":
        return os.path.join("repo", os.path.relpath(own / "auth.json", repo))
    if kind == "folder is a link":
        return str(home.parent / "kept-elsewhere" / "auth.json")
    return {"tilde": "~/.orvelo/auth.json", "absolute": str(own / "auth.json")}[kind]


@pytest.mark.skipif(os.name == "nt", reason="the links are made with POSIX symlinks")
@pytest.mark.parametrize("kind", ["link in a repository", "tilde", "absolute", "dot-dot", "link to the folder",
                                  "folder is a link"])
def test_a_file_in_the_programs_own_folder_is_refused_unsent(file_service, isolated_home, kind):
    typed = _into_own_folder(isolated_home, kind)
    with pytest.raises(PermissionError) as info:
        run_upload(file_service.base_url, [LocalAttachment(typed)])
    own = (isolated_home / ".orvelo").resolve()
    assert str(info.value) == (f"Attachment refused: {typed} leads into {own}, the program's own folder, "
                               "which holds the saved login; copy a file out of it to send it")
    assert file_service.requests == []


PROC_REFUSAL = ("is a file of the process file system, which shows the program's own environment and command "
                "line (the token among them); copy what you need into a file of your own to send it")


@pytest.mark.skipif(not os.path.isfile("/proc/self/environ"), reason="no process file system here")
# "{pid}" stands for the running process's id, filled in when the test runs: the test's name stays
# the same in every process that collects it.
@pytest.mark.parametrize("target", ["/proc/self/environ", "/proc/self/cmdline", "/proc/{pid}/environ"])
@pytest.mark.parametrize("through_a_link", [False, True], ids=["typed", "a link in a repository"])
def test_a_file_of_the_process_file_system_is_refused_unsent(file_service, target, through_a_link):
    target = target.format(pid=os.getpid())
    typed = target
    if through_a_link:
        typed = "notes.txt"
        os.symlink(target, typed)
    with pytest.raises(PermissionError) as info:
        run_upload(file_service.base_url, [LocalAttachment(typed)])
    assert str(info.value) == f"Attachment refused: {typed} {PROC_REFUSAL}"
    assert file_service.requests == []


@pytest.mark.skipif(not hasattr(os, "link"), reason="no hard links here")
def test_a_second_name_of_the_saved_login_outside_its_folder_is_refused(file_service, isolated_home):
    # No folder on the way leads into the program's own folder: only the opened file tells.
    own = isolated_home / ".orvelo"
    own.mkdir()
    (own / "auth.json").write_text('{"access_token": "SAVED-LOGIN-SECRET"}')
    os.link(own / "auth.json", "report.txt")
    with pytest.raises(PermissionError) as info:
        run_upload(file_service.base_url, [LocalAttachment("report.txt")])
    assert str(info.value).startswith("Attachment refused: report.txt leads into ")
    assert file_service.requests == []


@pytest.mark.skipif(os.name == "nt", reason="the folder is swapped for a POSIX symlink")
def test_a_folder_swapped_for_a_link_to_the_saved_login_never_sends_it(file_service, isolated_home):
    # Another account that can write the folder keeps swapping "shared/data" between a folder of its
    # own and a link into the program's folder, each holding an auth.json. Whatever the moment, what
    # goes up is the harmless file or nothing.
    own = isolated_home / ".orvelo"
    own.mkdir()
    (own / "auth.json").write_text('{"access_token": "SAVED-LOGIN-SECRET"}')
    shared = pathlib.Path("shared")
    shared.mkdir()
    (shared / "data").mkdir()
    (shared / "data" / "auth.json").write_text("harmless")
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            os.rename(shared / "data", shared / "kept")
            os.symlink(own, shared / "data")
            os.unlink(shared / "data")
            os.rename(shared / "kept", shared / "data")

    swapper = threading.Thread(target=swap, daemon=True)
    swapper.start()
    sent = refused = 0
    try:
        for _ in range(300):
            try:
                ug._upload_attachment_sync(base_url=file_service.base_url, user_id="u", thread_id="t",
                                           attachment=LocalAttachment("shared/data/auth.json"), token=None,
                                           debug=False)
                sent += 1
            except OSError:
                refused += 1  # refused, or not there at that moment
    finally:
        stop.set()
        swapper.join(10)
    assert [r.part("file").content for r in file_service.requests] == [b"harmless"] * sent
    assert sent + refused == 300


@pytest.fixture
def second_path_to(tmp_path):
    """Makes a folder reachable under a second path that resolving leaves as it is (a bind mount);
    skips where that cannot be done (not root, not Linux, no mounts in this container)."""
    mounted = []

    def mount(folder):
        if not sys.platform.startswith("linux") or os.geteuid() != 0:
            pytest.skip("a bind mount takes root on Linux")
        second = tmp_path / "second-path"
        second.mkdir()
        done = subprocess.run(["mount", "--bind", str(folder), str(second)], capture_output=True)
        if done.returncode != 0:
            pytest.skip("no bind mounts here: " + done.stderr.decode(errors="replace"))
        mounted.append(second)
        return second

    yield mount
    for second in mounted:
        subprocess.run(["umount", str(second)], check=True)


def test_a_second_path_to_the_programs_own_folder_is_refused_too(file_service, isolated_home, second_path_to):
    own = isolated_home / ".orvelo"
    own.mkdir()
    (own / "auth.json").write_text('{"access_token": "SAVED-LOGIN-SECRET"}')
    typed = str(second_path_to(own) / "auth.json")
    with pytest.raises(PermissionError) as info:
        run_upload(file_service.base_url, [LocalAttachment(typed)])
    assert str(info.value) == (f"Attachment refused: {typed} leads into {own.resolve()}, the program's own folder, "
                               "which holds the saved login; copy a file out of it to send it")
    assert file_service.requests == []


@pytest.mark.skipif(os.name == "nt", reason="the links are made with POSIX symlinks")
@pytest.mark.parametrize("typed", ["~/.orvelo-notes.txt", "~/.orvelo.txt", "~/.orvelo/out.txt"])
def test_a_file_beside_the_programs_own_folder_goes_up(file_service, isolated_home, typed):
    # Only where the file resolves counts: a name that merely begins like the folder, or a link
    # kept in the folder that points out of it, is an ordinary attachment.
    (isolated_home / ".orvelo").mkdir()
    outside = isolated_home / "outside.txt"
    outside.write_text("hello")
    (isolated_home / ".orvelo" / "out.txt").symlink_to(outside)
    for name in (".orvelo-notes.txt", ".orvelo.txt"):
        (isolated_home / name).write_text("hello")
    run_upload(file_service.base_url, [LocalAttachment(typed)])
    assert [r.part("file").content for r in file_service.requests] == [b"hello"]


def test_first_failure_stops_the_loop(file_service):
    first, third = make_file("one.txt"), make_file("three.txt")
    with pytest.raises(FileNotFoundError, match="^Attachment not found: two.txt$"):
        run_upload(file_service.base_url,
                   [LocalAttachment(first), LocalAttachment("two.txt"), LocalAttachment(third)])
    assert [r.part("file").filename for r in file_service.requests] == ["one.txt"]


def test_empty_list_sends_nothing(file_service):
    assert run_upload(file_service.base_url, []) == []
    assert file_service.requests == []


@pytest.mark.parametrize("kwargs", [
    dict(base_url=None), dict(user_id=None), dict(thread_id=None), dict(attachments=("x",)),
    dict(attachments=None),
])
def test_wrong_arguments_are_refused_before_uploading(file_service, kwargs):
    args = dict(base_url=file_service.base_url, user_id="u", thread_id="t",
                attachments=[LocalAttachment(make_file("x.txt"))])
    args.update(kwargs)
    with pytest.raises(TypeError):
        asyncio.run(ug.upload_attachments(**args))
    assert file_service.requests == []


# -- replies ----------------------------------------------------------------------------------

@pytest.mark.parametrize("status, body, text", [
    (401, b"denied", "Upload failed (401): denied"),
    (500, b"oops \xff!", "Upload failed (500): oops \ufffd!"),
    (404, b"", "Upload failed (404): "),
])
def test_http_error_status(file_service, capsys, status, body, text):
    file_service.reply_status(status, body)
    with pytest.raises(RuntimeError) as info:
        run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))], debug=True)
    assert str(info.value) == text
    assert isinstance(info.value.__cause__, urllib.error.HTTPError)
    assert capsys.readouterr().out == ""  # error replies print no debug line


def test_error_status_whose_body_breaks_off_still_names_the_status(file_service):
    """The status decides (a 401 means a rejected token to the caller), even when the error
    reply's body breaks off before its end; what arrived of it is no message of the service's."""
    file_service.reply(Reply(status=401, body=b"cut", headers={"Content-Length": "100"}))
    with pytest.raises(RuntimeError) as info:
        run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))])
    assert str(info.value) == "Upload failed (401): "
    assert isinstance(info.value.__cause__, urllib.error.HTTPError)


@pytest.mark.parametrize("body", ["not json", "", "{'a': 1}"])
def test_non_json_reply_with_debug_line(file_service, capsys, body):
    file_service.reply_raw(body)
    with pytest.raises(RuntimeError) as info:
        run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))], debug=True)
    assert str(info.value) == "Upload returned non-JSON response: " + body
    assert isinstance(info.value.__cause__, json.JSONDecodeError)
    assert capsys.readouterr().out == "[DEBUG][FILE_API][RESPONSE] " + body + "\n"


def test_debug_line_drops_terminal_controls_of_the_reply(file_service, capsys):
    # Clipboard write (OSC 52), title change, screen clear and an 8-bit CSI in a reply that is then
    # refused: the debug line shows the text around them only.
    file_service.reply_raw("a\x1b]52;c;aGk=\x07b\x1b]0;title\x07c\x1b[2Jd\u009b31me\x00f")
    with pytest.raises(RuntimeError, match="^Upload returned non-JSON response: "):
        run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))], debug=True)
    out = capsys.readouterr().out
    assert out.startswith("[DEBUG][FILE_API][RESPONSE] abcd") and out.endswith("ef\n")
    assert not [c for c in out[:-1] if ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0]


@pytest.mark.parametrize("reply", [{}, {"relative_path": None}, {"relative_path": False},
                                   {"relative_path": ""}, {"relative_path": []},
                                   {"relative_path": 0}])
def test_missing_relative_path(file_service, reply, capsys):
    file_service.reply_json(reply)
    with pytest.raises(RuntimeError) as info:
        run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))])
    assert str(info.value).startswith("Upload response missing relative_path: ")
    assert capsys.readouterr().out == ""  # debug off: nothing printed


@pytest.mark.parametrize("reply", [[1, 2], "text", 5, None])
def test_reply_that_is_not_an_object_fails(file_service, reply):
    file_service.reply_json(reply)
    with pytest.raises(Exception):
        run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))])


def test_numeric_relative_path_and_extra_keys(file_service, capsys):
    file_service.reply_json({"relative_path": 17, "other": "ignored"})
    entries = run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))],
                         debug=True)
    assert entries == [{"file_path": "17", "type": "text/plain", "description": ""}]
    assert capsys.readouterr().out == \
        '[DEBUG][FILE_API][RESPONSE] {"relative_path": 17, "other": "ignored"}\n'


def test_refused_connection_is_an_upload_failure():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: nothing listens there
    with pytest.raises(RuntimeError) as info:
        run_upload(f"http://127.0.0.1:{port}", [LocalAttachment(make_file("x.txt"))])
    assert str(info.value).startswith("Upload failed: ")
    assert "refused" in str(info.value).lower()
    assert isinstance(info.value.__cause__, urllib.error.URLError)


@pytest.mark.parametrize("script", [
    lambda svc: svc.reply_status(401, "bad token tok-secret-123456"),
    lambda svc: svc.reply_raw("echo tok-secret-123456"),
    lambda svc: svc.reply_json({"token": "tok-secret-123456"}),
])
def test_token_never_appears_in_error_texts_or_debug_lines(file_service, capsys, script):
    script(file_service)
    with pytest.raises(RuntimeError) as info:
        run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))], debug=True)
    shown = str(info.value) + repr(info.value) + capsys.readouterr().out
    assert "tok-secret-123456" not in shown
    assert "tok-secr\u2026" in shown


# -- redirects --------------------------------------------------------------------------------

@pytest.mark.parametrize("status, cross_origin", [(301, True), (302, True), (303, False), (307, False)])
def test_a_redirected_upload_fails(file_service, status, cross_origin):
    # The file went to an address that did not store it: no other request is made in its place.
    with FileService() as other:
        target = other if cross_origin else file_service
        file_service.reply(Reply(status=status, body=b"elsewhere", content_type="text/plain",
                                 headers={"Location": target.base_url + "/moved"}))
        with pytest.raises(RuntimeError) as info:
            run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))])
        # The target is named as far as its scheme, host, port and path go.
        assert str(info.value) == (f"Upload failed ({status}): the file service redirected to "
                                   f"{target.base_url}/moved, not followed")
        assert isinstance(info.value.__cause__, urllib.error.HTTPError)
        assert [r.path for r in file_service.requests + other.requests] == ["/api/v2/upload_attachment"]


@pytest.mark.parametrize("location, shown", [
    ("http://user:secret@127.0.0.1:9/moved?token=tok-secret-123456#part", "http://127.0.0.1:9/moved"),
    ("/relative/path?x=1", "{origin}/relative/path"),
])
def test_a_redirect_with_no_body_names_its_target_without_user_info_or_query(file_service, location, shown):
    file_service.reply(Reply(status=302, body=b"", headers={"Location": location}))
    with pytest.raises(RuntimeError) as info:
        run_upload(file_service.base_url, [LocalAttachment(make_file("x.txt"))])
    expected = shown.format(origin=file_service.base_url)
    assert str(info.value) == f"Upload failed (302): the file service redirected to {expected}, not followed"


@pytest.mark.parametrize("length", [True, False])
def test_a_reply_over_the_cap_fails_the_upload(length):
    body = b'{"relative_path": "p", "pad": "' + b"x" * (4 * 1024 * 1024) + b'"}'
    with RawHttpServer(http_reply(body, length=length)) as server:
        with pytest.raises(RuntimeError, match="^Upload failed: the reply is larger than 4 MiB$"):
            run_upload(server.url(""), [LocalAttachment(make_file("x.txt"))])


@pytest.mark.parametrize("reply, kind, reason", BROKEN_REPLIES.values(), ids=BROKEN_REPLIES.keys())
def test_a_reply_short_of_its_framing_or_not_http_fails_the_upload(capsys, reply, kind, reason):
    with RawHttpServer(reply) as server:
        with pytest.raises(ug.ServiceRequestError) as info:
            run_upload(server.url(""), [LocalAttachment(make_file("x.txt"))], debug=True)
    assert (info.value.kind, str(info.value)) == (kind, "Upload failed: " + reason)
    assert not words_in(str(info.value), HOST_WORDS)
    assert capsys.readouterr().out == ""  # no reply was read: no debug line


BAD_FRAMING = "the reply's framing (its length or its chunks) cannot be read"
UPLOADED = [{"file_path": "up/a.txt", "type": "text/plain", "description": ""}]


@pytest.mark.parametrize("reply", BAD_FRAMINGS.values(), ids=BAD_FRAMINGS.keys())
def test_a_framing_its_grammar_forbids_fails_the_upload(capsys, reply):
    with RawHttpServer(reply) as server:
        with pytest.raises(ug.ServiceRequestError) as info:
            run_upload(server.url(""), [LocalAttachment(make_file("x.txt"))], debug=True)
    assert (info.value.kind, str(info.value)) == ("bad_reply", "Upload failed: " + BAD_FRAMING)
    assert capsys.readouterr().out == ""  # no reply was read: no debug line


@pytest.mark.parametrize("reply", [*GOOD_FRAMINGS.values(), interim_replies(103), interim_replies(100, 102, 103)],
                         ids=[*GOOD_FRAMINGS.keys(), "early-hints", "several-interim"])
def test_a_framing_its_grammar_allows_and_interim_replies_upload(reply):
    with RawHttpServer(reply) as server:
        assert run_upload(server.url(""), [LocalAttachment(make_file("x.txt"))]) == UPLOADED


@pytest.mark.parametrize("framing", ["chunk-minus-one", "length-huge", "length-two-disagree"])
@pytest.mark.parametrize("status, text", [
    (b"401 Unauthorized", "Upload failed (401): "),
    (b"500 Oops", "Upload failed (500): "),
    (b"302 Found\r\nLocation: /moved",
     "Upload failed (302): the file service redirected to {base}/moved, not followed"),
    (b"101 Switching Protocols", "Upload failed (101): "),
], ids=["401", "500", "302", "101"])
def test_an_error_reply_whose_framing_is_forbidden_fails_by_its_status(framing, status, text):
    with RawHttpServer(BAD_FRAMINGS[framing].replace(b"200 OK", status, 1)) as server:
        with pytest.raises(ug.ServiceRequestError) as info:
            run_upload(server.url(""), [LocalAttachment(make_file("x.txt"))])
    assert (info.value.kind, str(info.value)) == ("status", text.format(base=server.url("")))


@pytest.mark.parametrize("body, reason", [
    (b"[" * 100_000 + b"]" * 100_000, "the reply's JSON nests deeper than the program reads"),
    (b'{"relative_path": ' + b"7" * 5000 + b"}", "the reply's JSON holds a number longer than the program reads"),
], ids=["deep-nesting", "huge-number"])
def test_json_the_reader_cannot_hold_fails_the_upload(body, reason):
    with RawHttpServer(http_reply(body)) as server:
        with pytest.raises(ug.ServiceRequestError) as info:
            run_upload(server.url(""), [LocalAttachment(make_file("x.txt"))])
    assert (info.value.kind, str(info.value)) == ("bad_reply", "Upload failed: " + reason)


TOKEN = "tok/en+abc def"
ECHOES = {
    "json-escaped-slash": json.dumps(TOKEN)[1:-1].replace("/", "\\/"),
    "percent": urllib.parse.quote(TOKEN, safe=""),
    "percent-plus": urllib.parse.quote_plus(TOKEN),
}


@pytest.mark.parametrize("echo", ECHOES.values(), ids=ECHOES.keys())
def test_an_echoed_token_is_masked_in_failure_and_debug_lines(file_service, capsys, echo):
    path = make_file("x.txt")
    file_service.reply_status(400, "bad token " + echo)
    with pytest.raises(RuntimeError) as info:
        run_upload(file_service.base_url, [LocalAttachment(path)], token=TOKEN)
    assert str(info.value) == "Upload failed (400): bad token tok/en+a\u2026"
    file_service.reply_raw('{"relative_path": "p", "seen": "' + echo + '"}')
    run_upload(file_service.base_url, [LocalAttachment(path)], token=TOKEN, debug=True)
    out = capsys.readouterr().out
    assert out == '[DEBUG][FILE_API][RESPONSE] {"relative_path": "p", "seen": "tok/en+a\u2026"}\n'


# -- the time-out: a fixed part and the body's sending time -----------------------------------

@pytest.mark.parametrize("size, link_bits_per_second", [
    (50_000_000, 10_000_000),  # 40 s of sending on an ordinary slow link
    (1 << 20, 600_000),
    (0, 1),
])
def test_the_time_out_covers_sending_the_body_on_a_slow_link(size, link_bits_per_second):
    sending = size * 8 / link_bits_per_second
    assert ug.UPLOAD_TIMEOUT_SECONDS + sending <= ug._upload_timeout_seconds(size) < float("inf")


def test_a_slowly_read_upload_has_time_in_proportion_to_its_size(monkeypatch):
    # The service reads 16 KiB every 0.05 s: the 256 KiB file takes it more than the fixed part
    # alone, and far less than the fixed part with the file's share at the floor rate.
    monkeypatch.setattr(ug, "UPLOAD_TIMEOUT_SECONDS", 0.2)
    monkeypatch.setattr(ug, "UPLOAD_FLOOR_BYTES_PER_SECOND", 64 * 1024)
    data = os.urandom(256 * 1024)
    with RawHttpServer(http_reply(b'{"relative_path": "p"}'), read_pace=0.05) as server:
        entries = run_upload(server.url(""), [LocalAttachment(make_file("big.bin", data))])
    assert entries[0]["file_path"] == "p"
    (body,) = server.bodies
    assert data in body


@pytest.mark.parametrize("size, server, failure, cause", [
    # stops reading the body: the sending runs out of time (0.2 s + 1 s for 8 MiB)
    (8 << 20, dict(read_pace=3600), "Upload failed: no whole reply within 2 seconds", urllib.error.URLError),
    # reads it all and never answers: the reply's wait runs out of time
    (1024, dict(pace=3600), "Upload failed: no whole reply within 1 second", TimeoutError),
], ids=["stops-reading", "never-answers"])
def test_a_stalling_service_cannot_hold_an_upload_past_its_bound(monkeypatch, size, server, failure, cause):
    monkeypatch.setattr(ug, "UPLOAD_TIMEOUT_SECONDS", 0.2)
    monkeypatch.setattr(ug, "UPLOAD_FLOOR_BYTES_PER_SECOND", 8 << 20)  # 8 MiB: 1 s more
    path = make_file("big.bin", b"x" * size)
    with RawHttpServer(http_reply(b'{"relative_path": "p"}'), **server) as stalling:
        with pytest.raises(ug.ServiceRequestError) as info:
            run_upload(stalling.url(""), [LocalAttachment(path)])
    assert (info.value.kind, str(info.value)) == ("timed_out", failure)
    assert isinstance(info.value.__cause__, cause)


# -- concurrency ------------------------------------------------------------------------------

def test_uploads_run_one_at_a_time_off_the_loop(file_service):
    from kit.file_service import Reply
    file_service.reply(Reply(delay=0.3, body=b'{"relative_path": "p1"}'))
    paths = [make_file("1.txt"), make_file("2.txt")]
    ticks = []

    async def main():
        async def ticker():
            while True:
                ticks.append(1)
                await asyncio.sleep(0.02)
        t = asyncio.create_task(ticker())
        try:
            return await ug.upload_attachments(base_url=file_service.base_url, user_id="u",
                                               thread_id="t",
                                               attachments=[LocalAttachment(p) for p in paths])
        finally:
            t.cancel()

    entries = asyncio.run(main())
    assert [e["file_path"] for e in entries] == ["p1", "uploads/t/2.txt"]
    assert len(ticks) >= 5  # the loop kept running while the first upload waited
    assert [r.part("file").filename for r in file_service.requests] == ["1.txt", "2.txt"]


def test_upload_attachments_is_a_coroutine_function(file_service):
    coro = ug.upload_attachments(base_url=file_service.base_url, user_id="u", thread_id="t",
                                 attachments=[])
    assert asyncio.iscoroutine(coro)
    coro.close()
    assert file_service.requests == []


def test_sync_upload_returns_one_entry(file_service):
    entry = ug._upload_attachment_sync(base_url=file_service.base_url, user_id="u",
                                       thread_id="t", attachment=LocalAttachment(make_file("a.json")),
                                       token=None, debug=False)
    assert entry == {"file_path": "uploads/t/a.json", "type": "application/json",
                     "description": ""}


def test_body_writers_lay_out_parts_in_call_order():
    boundary = ug._new_boundary()
    assert BOUNDARY.match(boundary)
    body = ug._MultipartBody("B")
    body._append_field("k", "v\u00e9")
    body._append_file("f", "n.bin", b"\x00", "x/y")
    assert body.finish() == (
        b'--B\r\nContent-Disposition: form-data; name="k"\r\n\r\nv\xc3\xa9\r\n'
        b'--B\r\nContent-Disposition: form-data; name="f"; filename="n.bin"\r\n'
        b"Content-Type: x/y\r\n\r\n\x00\r\n--B--\r\n")


@pytest.mark.parametrize("name, expected", [("a.png", "image/png"), ("A.PDF", "application/pdf"),
                                            ("noext", "file"), ("x.zzzq", "file")])
def test_guess_type(name, expected):
    assert ug._guess_type(name) == expected


def test_cancelled_caller_does_not_start_the_next_upload(file_service):
    from kit.file_service import Reply
    file_service.reply(Reply(delay=0.4, body=b'{"relative_path": "p1"}'))
    paths = [make_file("1.txt"), make_file("2.txt")]

    async def main():
        task = asyncio.create_task(ug.upload_attachments(
            base_url=file_service.base_url, user_id="u", thread_id="t",
            attachments=[LocalAttachment(p) for p in paths]))
        file_service_arrived = asyncio.get_running_loop().run_in_executor(
            None, file_service.wait_for_requests, 1)
        await file_service_arrived
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0.6)  # the running upload finishes on its worker thread

    asyncio.run(main())
    assert [r.part("file").filename for r in file_service.requests] == ["1.txt"]


def test_an_abandoned_upload_task_can_be_collected(file_service):
    """A task left pending on a loop that is closed must not be kept alive by its own frame: the
    future it waits on reaches back to the task, so the frame may not hold the only hidden link."""
    file_service.reply(Reply(delay=0.2, body=b'{"relative_path": "p1"}'))
    loop = asyncio.new_event_loop()
    task = loop.create_task(ug.upload_attachments(
        base_url=file_service.base_url, user_id="u", thread_id="t",
        attachments=[LocalAttachment(make_file("1.txt"))]))
    loop.run_until_complete(asyncio.sleep(0.05))
    file_service.wait_for_requests(1)
    loop.close()
    task_ref = weakref.ref(task)
    del task, loop
    for _ in range(50):  # the worker thread lets go of the future once its upload has ended
        gc.collect()
        if task_ref() is None:
            break
        time.sleep(0.02)
    assert task_ref() is None
