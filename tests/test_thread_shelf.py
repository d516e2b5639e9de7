"""The recent-sessions store: location, lenient reads, the exact file format, upsert ordering and
the 200-entry cut, conversation titles, listing filters, and safe concurrent writes."""
import datetime
import errno
import json
import os
import pathlib
import stat
import subprocess
import sys
import time

import pytest

from cli import thread_shelf as ts
from kit.odd_files import PEAK_LIMIT_MIB, make_odd_file, run_bounded
from kit.scripted_agent import complete, hold, metadata, replies, send

ANSWER = {"type": "agent_message", "message": "Spend peaked on Tuesday."}

Shelf = ts.OrveloThreadShelf
ISO = "%Y-%m-%dT%H:%M:%S"


def default_file(home):
    return home / ".orvelo" / "sessions.json"


def read(path):
    return json.loads(pathlib.Path(path).read_text("utf-8"))


def write(path, value):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value), "utf-8")


def upsert(shelf, thread_id, **kw):
    args = dict(endpoint="wss://agent/v3", user_id="u1", language=None)
    args.update(kw)
    shelf.upsert_session(thread_id=thread_id, **args)


class Store:
    """Where a store's file is, the constructor arguments that reach it, and whether a setting names
    it outside the store's own folder (so that it is written only when it has the store's shape)."""

    def __init__(self, path, *args, named=False, shown=None):
        self.path, self.args, self.named = path, args, named
        self.shown = shown or path  # the name a line gives it: a link's, where one leads to it

    def shelf(self):
        return Shelf(*self.args)


def store_at(place, home, monkeypatch):
    """The store's own file (also when ORVELO_THREAD_SHELF names it through a link to its folder or to
    the file itself, or names the file the own file links to, or when it is a link into another
    folder), a file in another folder that ORVELO_THREAD_SHELF names (or a link to it names), or one
    the caller passes, outside the home folder."""
    if place == "default":
        return Store(default_file(home))
    if place == "default, named through a link":
        (home / "config").symlink_to(".orvelo")
        monkeypatch.setenv("ORVELO_THREAD_SHELF", str(home / "config" / "sessions.json"))
        return Store(default_file(home))
    if place == "default, named by a link to it":
        (home / "my-sessions.json").symlink_to(default_file(home))
        monkeypatch.setenv("ORVELO_THREAD_SHELF", str(home / "my-sessions.json"))
        return Store(default_file(home))
    if place == "default's own link, its target named":
        target = home / "dotfiles" / "orvelo-sessions.json"
        default_file(home).parent.mkdir()
        default_file(home).symlink_to(target)
        monkeypatch.setenv("ORVELO_THREAD_SHELF", str(target))
        return Store(target)
    if place == "default, a link into a synced folder":
        target = home / "sync" / "orvelo-sessions.json"
        default_file(home).parent.mkdir()
        default_file(home).symlink_to(target)
        return Store(target, shown=default_file(home))
    if place == "setting":
        path = home / "sync" / "orvelo-sessions.json"
        monkeypatch.setenv("ORVELO_THREAD_SHELF", str(path))
        return Store(path, named=True)
    if place == "setting, through a link":
        link, target = home / "threads.json", home / "sync" / "orvelo-sessions.json"
        link.symlink_to(target)
        monkeypatch.setenv("ORVELO_THREAD_SHELF", str(link))
        return Store(target, named=True, shown=link)
    assert place == "given"
    path = home.parent / "elsewhere" / "sessions.json"
    return Store(path, str(path))


# Every rule of reading and writing holds at each place; a named file must also have the store's
# shape to be written.
@pytest.fixture(params=["default", "setting", "given"])
def store(request, isolated_home, monkeypatch):
    return store_at(request.param, isolated_home, monkeypatch)


# -- location ---------------------------------------------------------------------------------

@pytest.mark.parametrize("arg, env, expected", [
    (None, None, "{home}/.orvelo/sessions.json"),
    ("", None, "{home}/.orvelo/sessions.json"),
    (None, "", "{home}/.orvelo/sessions.json"),
    (None, "~/elsewhere/s.json", "{home}/elsewhere/s.json"),
    ("~/given.json", "/ignored.json", "{home}/given.json"),
    (pathlib.Path("~/as-path.json"), None, "{home}/as-path.json"),
    ("rel/s.json", None, "{cwd}/rel/s.json"),
])
def test_location_order_and_tilde(isolated_home, monkeypatch, arg, env, expected):
    if env is not None:
        monkeypatch.setenv("ORVELO_THREAD_SHELF", env)
    shelf = Shelf(arg) if arg is not None else Shelf()
    want = expected.format(home=isolated_home, cwd=os.getcwd())
    assert os.path.abspath(str(shelf.path)) == want
    assert not (isolated_home / ".orvelo").exists()  # construction touches nothing


def test_env_path_without_suffix_is_written(isolated_home, monkeypatch):
    monkeypatch.setenv("ORVELO_THREAD_SHELF", str(isolated_home / "deep" / "shelf"))
    upsert(Shelf(), "t1")
    assert [e["thread_id"] for e in read(isolated_home / "deep" / "shelf")] == ["t1"]
    assert sorted(p.name for p in (isolated_home / "deep").iterdir()) == ["shelf"]


# -- file format ------------------------------------------------------------------------------

def test_first_upsert_creates_exact_file(store):
    shelf = store.shelf()
    shelf.upsert_session(thread_id="  t-1 ", endpoint="wss://a/v3", user_id="u\u00e9",
                         language=None, cwd="", branch=None)
    raw = store.path.read_bytes()
    entry = json.loads(raw)[0]
    now = entry["updated_at"]
    assert entry["created_at"] == now
    expected = (
        '[\n  {\n    "thread_id": "t-1",\n    "created_at": "%s",\n'
        '    "endpoint": "wss://a/v3",\n    "user_id": "u\u00e9",\n    "language": "",\n'
        '    "cwd": "",\n    "branch": "-",\n    "conversation": "",\n'
        '    "updated_at": "%s"\n  }\n]' % (now, now)
    ).replace("\n", os.linesep).encode("utf-8")
    assert raw == expected
    parsed = datetime.datetime.fromisoformat(now)
    assert parsed.utcoffset() == datetime.timedelta(0) and now.endswith("+00:00")
    assert abs(parsed.timestamp() - time.time()) < 60


def test_escapes_and_unknown_members_survive(store):
    # A record of the first shape the store wrote: the members added since go to its end.
    stored = [{"extra": {"n": [1, 2.5, None]}, "thread_id": "t1", "created_at": 12,
               "note": "tab\there \"q\" \\ \x01 \u4e2d", "updated_at": STAMP}]
    write(store.path, stored)
    upsert(store.shelf(), "t1", language="zh", conversation="Title")
    text = store.path.read_text("utf-8")
    assert '"note": "tab\\there \\"q\\" \\\\ \\u0001 \u4e2d"' in text
    entry = json.loads(text)[0]
    assert list(entry) == ["extra", "thread_id", "created_at", "note", "updated_at", "endpoint", "user_id",
                           "language", "cwd", "branch", "conversation"]
    assert entry["extra"] == {"n": [1, 2.5, None]} and entry["created_at"] == 12
    assert entry["language"] == "zh" and entry["conversation"] == "Title"


def test_utc_now_iso_form():
    text = ts._utc_now_iso()
    parsed = datetime.datetime.fromisoformat(text)
    assert text.endswith("+00:00")
    frac = text[len("2024-01-01T00:00:00"):-len("+00:00")]
    assert frac == "" if parsed.microsecond == 0 else frac == ".%06d" % parsed.microsecond


# -- lenient reads ----------------------------------------------------------------------------

@pytest.mark.parametrize("content", [b"", b"[]", b'{"sessions": []}', b'[3, {"no": "id"}, {"thread_id": null}]'])
def test_a_sessions_file_without_sessions_reads_as_empty_and_gets_replaced(store, content):
    # An element holding "thread_id", even a blank one, makes the list ours: the bad ones go. A
    # named file is replaced only when it is what the store writes: here the empty list.
    path = store.path
    path.parent.mkdir()
    path.write_bytes(content)
    shelf = store.shelf()
    assert shelf.list_sessions() == []
    shelf.update_conversation(thread_id="x", conversation="T")
    assert path.read_bytes() == content
    upsert(shelf, "new")
    replaced = not store.named or content == b"[]"
    assert path.read_bytes() != content if replaced else path.read_bytes() == content
    assert [e["thread_id"] for e in shelf.list_sessions()] == (["new"] if replaced else [])


# A fresh store (as the next run makes) lists, records two sessions and retitles one; what it said
# on standard error comes back with the result.
_LIST_THEN_CHANGE = """
import io
sys.stderr = io.StringIO()
from cli.thread_shelf import OrveloThreadShelf
shelf = OrveloThreadShelf(*sys.argv[1:])
before = [e["thread_id"] for e in shelf.list_sessions()]
shelf.upsert_session(thread_id="new", endpoint="e", user_id="u", language=None)
shelf.update_conversation(thread_id="t1", conversation="Title")
shelf.upsert_session(thread_id="other", endpoint="e", user_id="u", language=None, conversation="T")
said, sys.stderr = sys.stderr.getvalue(), sys.__stderr__
result = [before, [e["thread_id"] for e in shelf.list_sessions()], said]
"""


def _as_it_was(path):
    """What is at `path`, in a form that tells a replaced file, link or FIFO from the original."""
    status = os.lstat(path)
    if stat.S_ISLNK(status.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISFIFO(status.st_mode):
        return ("fifo", status.st_ino)
    return ("file", path.read_bytes(), status.st_uid, stat.S_IMODE(status.st_mode))


OTHER_UID = 12345

_NOT_OURS = [
    ("not json", b'not json [{"thread_id": "t1"}]', "does not read as a list of recent sessions"),
    ("not UTF-8", b'[{"thread_id": "t1", "note": "\xff"}]', "does not read as a list of recent sessions"),
    ("byte-order mark", b'\xef\xbb\xbf[{"thread_id": "t1"}]', "does not read as a list of recent sessions"),
    ("blank", b" \n", "does not read as a list of recent sessions"),
] + [(f"JSON {text}", text.encode(), "does not read as a list of recent sessions") for text in [
    "null", '"text"', "12", "true", '{"sessions": null}', '{"sessions": {"thread_id": "t1"}}',
    '{"other": [{"thread_id": "t1"}]}', '["alpha", "beta"]', '[1, [2]]', '{"sessions": ["t1"]}',
    # Records of another program: objects, but none of them a session.
    '[{"id": 1, "name": "Alice"}, {"id": 2, "name": "Bob"}]', '[3, {"no": "id"}]',
    '{"sessions": [{"id": 1}]}']] + [
    ("fifo", None, "is not a regular file"),
    ("link to /dev/zero", None, "is not a regular file"),
    ("link to itself", None, "cannot be read (Too many levels of symbolic links)"),
    ("another account", b'[{"thread_id": "t1"}]', f"is owned by another user (uid {OTHER_UID})")]

STAMP = "2024-05-01T10:00:00+00:00"
MISSING = object()


def record(thread_id="t1", **members):
    """An entry as the store writes it, with `members` changed (MISSING removes one)."""
    entry = {"thread_id": thread_id, "created_at": STAMP, "endpoint": "wss://agent/v3", "user_id": "u1",
             "language": "", "cwd": "/w", "branch": "-", "conversation": "", "updated_at": STAMP}
    entry.update(members)
    return {name: value for name, value in entry.items() if value is not MISSING}


NOT_RECORDS = 'holds entries that are not recent sessions (each needs a text "thread_id" and "updated_at")'
NOT_A_LIST = "does not read as a list of recent sessions"

# What another program, or a hand, leaves at a path a setting names: listed as the store's own file
# would list it, but written only when each element is a record with a text "thread_id" and
# "updated_at", as every record the store has written is.
_NOT_OURS_WHEN_NAMED = [(kind, json.dumps(value).encode(), why, listed) for kind, value, why, listed in [
    ("chat export of 250 messages", [{"thread_id": f"th-{i % 40}", "created_at": STAMP, "user_id": "u1",
                                      "role": "user", "content": f"note {i}"} for i in range(250)],
     NOT_RECORDS, [f"th-{i}" for i in range(20)]),
    ("hand-made entry", [{"thread_id": "th-1", "title": "mine"}], NOT_RECORDS, ["th-1"]),
    ("no updated_at", [record(updated_at=MISSING)], NOT_RECORDS, ["t1"]),
    ("updated_at a number", [record(updated_at=1714557600)], NOT_RECORDS, ["t1"]),
    ("updated_at null", [record(), record("t2", updated_at=None)], NOT_RECORDS, ["t1", "t2"]),
    ("thread_id a number", [record(thread_id=42)], NOT_RECORDS, [42]),
    ("blank thread_id", [record(thread_id=" ")], NOT_A_LIST, []),
    ("a session and a chat message", [record(), {"thread_id": "t2", "role": "user", "content": "hi"}],
     NOT_RECORDS, ["t1", "t2"]),
    ("a session and a number", [record(), 3], NOT_RECORDS, ["t1"]),
    ("sessions member", {"sessions": [record()]}, "is not a plain list of recent sessions", ["t1"]),
]] + [("empty", b"", NOT_A_LIST, [])]


def give_to_another_account(path, follow=True):
    """Makes `path` (what a link there points at, or with follow=False the link) another account's;
    only root can."""
    if os.geteuid() != 0:
        pytest.skip("only root can give a file to another account")
    (os.chown if follow else os.lchown)(path, OTHER_UID, OTHER_UID)
    assert (os.stat if follow else os.lstat)(path).st_uid == OTHER_UID != os.geteuid()


@pytest.mark.skipif(os.name == "nt", reason="named pipes and /dev/zero are POSIX facilities")
@pytest.mark.parametrize("place, kind, content, why, listed", [
    pytest.param(place, *case, [], id=f"{place}-{case[0]}")
    for place in ("default", "setting", "given") for case in _NOT_OURS] + [
    pytest.param("setting", *case, id=f"setting-{case[0]}") for case in _NOT_OURS_WHEN_NAMED])
def test_what_the_store_did_not_write_is_left_alone_and_said_once(isolated_home, monkeypatch, place, kind, content,
                                                                   why, listed):
    # Another program's or another account's file, or no file at all (a FIFO is never opened: the
    # child would hang): the sessions it holds listed, nothing written, no temp file, and one line
    # that names it.
    store = store_at(place, isolated_home, monkeypatch)
    path = store.path
    path.parent.mkdir()
    if kind == "link to itself":
        path.symlink_to(path.name)
    elif content is None:
        make_odd_file(path, {"link to /dev/zero": "zero"}.get(kind, kind))
    else:
        path.write_bytes(content)
        if kind == "another account":
            give_to_another_account(path)
    before = _as_it_was(path)
    listed_before, listed_after, said = run_bounded(_LIST_THEN_CHANGE, *store.args).result
    assert listed_before == listed_after == listed
    assert _as_it_was(path) == before
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name]
    assert said == f"orvelo: {path} {why}: it is left as it is, and this session is not recorded\n"


# Records of the store's older shapes, before members were added: each still has "thread_id" and
# "updated_at" as text.
OLDER_SHAPES = [record("th-1", language=MISSING), record("th-2", created_at=MISSING, language=MISSING, cwd=MISSING,
                                                             branch=MISSING, conversation=MISSING),
                record("th-3", branch=None, note={"kept": [1, None]})]


@pytest.mark.parametrize("place, content, listed", [pytest.param(*case[1:], id=case[0]) for case in [
    # The store's own file, and one the caller passes, are the store's by their place: every entry
    # with a "thread_id" is a session, and members written by hand travel with it.
    ("default-hand-made", "default", '[{"thread_id": "th-1", "title": "mine"}]', ["th-1"]),
    ("default-named-through-a-link", "default, named through a link", '[{"thread_id": "th-1", "title": "mine"}]',
     ["th-1"]),
    ("default-named-by-a-link-to-it", "default, named by a link to it", '[{"thread_id": "th-1", "title": "mine"}]',
     ["th-1"]),
    ("default-link-target-named", "default's own link, its target named", '[{"thread_id": "th-1", "title": "mine"}]',
     ["th-1"]),
    ("default-wrapped", "default", '{"sessions": [{"thread_id": "th-1", "title": "mine"}]}', ["th-1"]),
    ("default-odd-ids", "default", '[{"thread_id": "th-1", "updated_at": 5}, {"thread_id": 42, "note": "n"}, 3]',
     ["th-1", 42]),
    ("default-chat-message", "default", json.dumps([{"thread_id": "m-1", "created_at": STAMP, "user_id": "u1",
                                                     "role": "user", "content": "hi"}]), ["m-1"]),
    ("default-empty", "default", "", []),
    ("given-hand-made", "given", '[{"thread_id": "th-1", "title": "mine"}]', ["th-1"]),
    ("given-wrapped", "given", '{"sessions": [{"thread_id": "th-1", "updated_at": 5}, 3]}', ["th-1"]),
    ("given-empty", "given", "", []),
    # At a path a setting names: what the store writes or has written, extra members kept; records of
    # another program that carry the same two members; an empty store; no file.
    ("setting-empty-list", "setting", "[]", []),
    ("setting-sessions", "setting", json.dumps([record("th-1", note={"kept": [1, None]}, created_at=MISSING),
                                                record("th-2", cwd="/w/\u00e9", updated_at="2024-05-01T10:00:00Z")]),
     ["th-1", "th-2"]),
    ("setting-older-shapes", "setting", json.dumps(OLDER_SHAPES), ["th-1", "th-2", "th-3"]),
    ("setting-mail-export", "setting", json.dumps([{"thread_id": "m-1", "subject": "Q3", "updated_at": STAMP}]),
     ["m-1"]),
    ("setting-missing", "setting", None, []),
]])
def test_what_the_store_takes_as_its_own_is_listed_and_kept_whole(isolated_home, monkeypatch, place, content, listed):
    store = store_at(place, isolated_home, monkeypatch)
    path = store.path
    kept = []
    mode = 0o600  # a file the store makes
    if content is not None:
        path.parent.mkdir()
        path.write_text(content, "utf-8")
        path.chmod(mode := 0o640)  # the user's, kept
        document = json.loads(content) if content else []
        kept = [e for e in (document["sessions"] if isinstance(document, dict) else document) if isinstance(e, dict)]
    listed_before, listed_after, said = run_bounded(_LIST_THEN_CHANGE, *store.args).result
    assert (listed_before, said) == (listed, "")
    assert listed_after == ["other", "new"] + listed
    after = read(path)
    assert [e["thread_id"] for e in after] == ["other", "new"] + [e["thread_id"] for e in kept]
    assert after[2:] == kept  # untouched, hand-written members and all
    assert stat.S_IMODE(os.stat(path).st_mode) == mode


# -- links ------------------------------------------------------------------------------------

def _own_link(home, *hops, text=None):
    """~/.orvelo/sessions.json as a link, through `hops` (paths of links made on the way), to the
    last of them; `text` is what the first link says (default: the next path, absolute)."""
    chain = [default_file(home), *hops]
    for n, (at, to) in enumerate(zip(chain, chain[1:])):
        at.parent.mkdir(parents=True, exist_ok=True)
        at.symlink_to(text if n == 0 and text else to)
    return chain


@pytest.mark.skipif(os.name == "nt", reason="links need privileges on Windows")
@pytest.mark.parametrize("hops, text, stored", [pytest.param(*case[1:], id=case[0]) for case in [
    ("into a synced folder", ["sync/sessions.json"], None, [{"thread_id": "th-1", "title": "mine"}]),
    ("relative", ["sync/sessions.json"], "../sync/sessions.json", [record("th-1")]),
    ("two links", ["dotfiles/orvelo/sessions.json", "sync/sessions.json"], None, [record("th-1")]),
    ("to a file not made yet", ["sync/sessions.json"], None, None),
]])
def test_a_link_stays_a_link_and_its_target_is_written(isolated_home, hops, text, stored):
    chain = _own_link(isolated_home, *[isolated_home / hop for hop in hops], text=text)
    target = chain[-1]
    target.parent.mkdir(parents=True, exist_ok=True)
    mode = 0o600  # a file the store makes
    if stored is not None:
        write(target, stored)
        target.chmod(mode := 0o644)  # the user's, kept
    links = {at: os.readlink(at) for at in chain[:-1]}
    shelf = Shelf()
    assert [e["thread_id"] for e in shelf.list_sessions()] == [e["thread_id"] for e in stored or []]
    upsert(shelf, "new", conversation="T")
    shelf.update_conversation(thread_id="new", conversation="Title")
    assert {at: os.readlink(at) for at in chain[:-1]} == links
    after = read(target)
    assert after == [dict(after[0], thread_id="new", conversation="Title")] + (stored or [])
    assert stat.S_ISREG(os.lstat(target).st_mode) and stat.S_IMODE(os.stat(target).st_mode) == mode
    for folder in {at.parent for at in chain}:  # no temp file left on the way
        assert sorted(p.name for p in folder.iterdir()) == sorted(at.name for at in chain if at.parent == folder)


@pytest.mark.parametrize("ending, why, listed", [
    ("", NOT_RECORDS, ["th-1"]),
    # The system reaches no file through this text, so the file is never read: nor written.
    ("/.", "is a link to {target}/., which can only name a folder", []),
], ids=["to the file", "text ending in /."])
def test_a_named_link_to_another_programs_file_is_left_alone(isolated_home, monkeypatch, ending, why, listed):
    # The rule of the path the setting names holds for what the link leads to.
    target = isolated_home / "sync" / "chat.json"
    target.parent.mkdir()
    target.write_text(json.dumps([{"thread_id": "th-1", "role": "user", "content": "hi"}]))
    link = isolated_home / "sessions-link.json"
    link.symlink_to(f"{target}{ending}")
    monkeypatch.setenv("ORVELO_THREAD_SHELF", str(link))
    before = (_as_it_was(link), _as_it_was(target))
    listed_before, listed_after, said = run_bounded(_LIST_THEN_CHANGE).result
    assert listed_before == listed_after == listed
    assert (_as_it_was(link), _as_it_was(target)) == before
    assert said == (f"orvelo: {link} {why.format(target=target)}: it is left as it is, "
                    "and this session is not recorded\n")


@pytest.mark.skipif(os.name == "nt", reason="links and owners are POSIX facilities here")
@pytest.mark.parametrize("case", ["another user's link", "another user's second link", "another user's file",
                                  "into a missing folder", "into another user's folder",
                                  # A name only a folder has: the system never reaches the file so.
                                  "text ending in /", "text ending in /.", "second link's text ending in /",
                                  "text ending in /, no file", "text ending in /.."])
def test_a_link_the_user_cannot_write_through_is_left_alone_and_said_once(isolated_home, case):
    home = isolated_home
    middle, target = home / "dotfiles" / "sessions.json", home / "sync" / "sessions.json"
    hops = [middle, target] if case.startswith(("another user's second", "second")) else [target]
    ending = case.partition("text ending in ")[2].partition(",")[0]
    chain = _own_link(home, *hops, text=f"{target}{ending}" if ending and not case.startswith("second") else None)
    if case.startswith("second"):
        middle.unlink()
        middle.symlink_to(f"{target}{ending}")
    link = chain[0]
    if case != "into a missing folder":
        target.parent.mkdir(exist_ok=True)
    if "folder" not in case and "no file" not in case:
        write(target, [record("th-1")])
    why = {
        "text ending in /": f"is a link to {target}/, which can only name a folder",
        "text ending in /.": f"is a link to {target}/., which can only name a folder",
        "text ending in /..": f"is a link to {target}/.., which can only name a folder",
        "text ending in /, no file": f"is a link to {target}/, which can only name a folder",
        "second link's text ending in /": f"leads through {middle}, a link to {target}/, which can only name a folder",
        "another user's link": f"is a link owned by another user (uid {OTHER_UID})",
        "another user's second link": f"leads through {middle}, a link owned by another user (uid {OTHER_UID})",
        "another user's file": f"is a link to {target}, which is owned by another user (uid {OTHER_UID})",
        "into a missing folder": f"is a link to {target}, whose folder does not exist",
        "into another user's folder": f"is a link to {target}, in a folder owned by another user (uid {OTHER_UID})",
    }[case]
    owned_by_another = {"another user's link": (link, False), "another user's second link": (middle, False),
                        "another user's file": (target, True), "into another user's folder": (target.parent, True)}
    if case in owned_by_another:
        give_to_another_account(*owned_by_another[case])
    before = [_as_it_was(at) for at in chain if os.path.lexists(at)]
    listed_before, listed_after, said = run_bounded(_LIST_THEN_CHANGE).result
    assert listed_before == listed_after == []
    assert [_as_it_was(at) for at in chain if os.path.lexists(at)] == before
    assert said == f"orvelo: {link} {why}: it is left as it is, and this session is not recorded\n"
    with pytest.raises(OSError, match="left as it is"):
        Shelf()._save_entries([record("new")])
    assert [_as_it_was(at) for at in chain if os.path.lexists(at)] == before


def test_sessions_beside_other_members_are_listed_but_never_written_over(isolated_home):
    # The plain list a write makes would drop the other members.
    path = default_file(isolated_home)
    path.parent.mkdir()
    path.write_bytes(b'{"sessions": [{"thread_id": "t1"}], "owner": "another tool"}')
    before = _as_it_was(path)
    listed_before, listed_after, said = run_bounded(_LIST_THEN_CHANGE).result
    assert listed_before == listed_after == ["t1"]
    assert _as_it_was(path) == before
    assert said == (f"orvelo: {path} holds more than the recent sessions: it is left as it is, "
                    "and this session is not recorded\n")


# The store never writes more sessions than it keeps, nor a file its owner made read-only.
LEFT_ALONE_LINE = "orvelo: {shown} {why}: it is left as it is, and this session is not recorded\n"


@pytest.mark.skipif(os.name == "nt", reason="links need privileges on Windows")
@pytest.mark.parametrize("place, count, left_alone", [pytest.param(*case[1:], id=case[0]) for case in [
    # At a path a setting names, a list longer than the store ever writes is another tool's.
    ("setting-200", "setting", 200, False),
    ("setting-201", "setting", 201, True),
    ("setting-300", "setting", 300, True),
    ("setting-link-300", "setting, through a link", 300, True),
    # The store's own file, and one the caller passes, are the store's by their place: cut to 200.
    ("default-300", "default", 300, False),
    ("given-300", "given", 300, False),
]])
def test_a_named_list_longer_than_the_store_keeps_is_listed_and_left_alone(isolated_home, monkeypatch, place,
                                                                           count, left_alone):
    store = store_at(place, isolated_home, monkeypatch)
    write(store.path, [record(f"th-{i}") for i in range(count)])
    before = _as_it_was(store.path)
    listed_before, listed_after, said = run_bounded(_LIST_THEN_CHANGE, *store.args).result
    assert listed_before == [f"th-{i}" for i in range(20)]
    if left_alone:
        assert listed_after == listed_before and _as_it_was(store.path) == before
        why = f"holds {count} sessions, more than the 200 the program keeps"
        assert said == LEFT_ALONE_LINE.format(shown=store.shown, why=why)
    else:
        assert said == ""
        assert [e["thread_id"] for e in read(store.path)] == ["other", "new"] + [f"th-{i}" for i in range(198)]


@pytest.mark.skipif(os.name == "nt", reason="POSIX permission bits and links")
@pytest.mark.parametrize("mode", [0o444, 0o400], ids=["0444", "0400"])
@pytest.mark.parametrize("place", ["default", "setting", "given", "default, a link into a synced folder",
                                   "setting, through a link"])
def test_a_file_its_owner_made_read_only_is_listed_and_left_alone(isolated_home, monkeypatch, place, mode):
    store = store_at(place, isolated_home, monkeypatch)
    write(store.path, [record("th-1")])
    store.path.chmod(mode)
    before = _as_it_was(store.path)  # its mode among the rest
    listed_before, listed_after, said = run_bounded(_LIST_THEN_CHANGE, *store.args).result
    assert listed_before == listed_after == ["th-1"]
    assert _as_it_was(store.path) == before
    assert sorted(p.name for p in store.path.parent.iterdir()) == [store.path.name]
    where = "is" if store.shown == store.path else f"is a link to {store.path}, which is"
    why = f"{where} read-only (mode {mode:04o})"
    assert said == LEFT_ALONE_LINE.format(shown=store.shown, why=why)
    with pytest.raises(OSError, match=rf"read-only \(mode {mode:04o}\); left as it is"):
        store.shelf()._save_entries([record("new")])
    assert _as_it_was(store.path) == before


@pytest.mark.skipif(os.name == "nt", reason="the null device is /dev/null on POSIX")
def test_the_null_device_turns_recording_off_quietly(isolated_home, capfd):
    # Reached through a link, so that a store that wrote anyway would replace the link, not the
    # machine's own device.
    link = isolated_home / "no-history"
    link.symlink_to(os.devnull)
    shelf = Shelf(str(link))
    upsert(shelf, "t1", conversation="T")
    shelf.update_conversation(thread_id="t1", conversation="Title")
    assert shelf.list_sessions() == []
    assert os.readlink(link) == os.devnull and stat.S_ISCHR(os.stat(link).st_mode)
    assert sorted(p.name for p in isolated_home.iterdir()) == ["no-history"]
    assert capfd.readouterr() == ("", "")


@pytest.mark.skipif(os.name == "nt", reason="the null device is /dev/null on POSIX")
@pytest.mark.parametrize("kind, content, why", [pytest.param(*case, id=case[0]) for case in [
    ("null device", None, None),
    ("another program's file", '{"theme": "dark"}', "does not read as a list of recent sessions"),
    ("another program's list", '[{"id": 1, "name": "Alice"}, {"id": 2, "name": "Bob"}]',
     "does not read as a list of recent sessions"),
    ("another account's sessions", '[{"thread_id": "t-theirs"}]', f"is owned by another user (uid {OTHER_UID})"),
    ("a chat export", json.dumps([{"thread_id": f"th-{i % 40}", "created_at": STAMP, "user_id": "u1", "role": "user",
                                   "content": f"note {i}"} for i in range(250)]), NOT_RECORDS),
    ("another tool's 300 threads", json.dumps([record(f"th-{i}") for i in range(300)]),
     "holds 300 sessions, more than the 200 the program keeps"),
    ("read-only sessions", json.dumps([record("th-1")]), "is read-only (mode 0444)"),
]])
def test_a_run_pointed_at_what_the_store_did_not_write_answers_and_leaves_it(
        orvelo, user_service_env, start_agent, isolated_home, kind, content, why):
    target = isolated_home / "settings.json"
    if content is None:
        target.symlink_to(os.devnull)
    else:
        target.write_text(content)
        target.chmod(0o444 if kind == "read-only sessions" else 0o644)
        if kind == "another account's sessions":
            give_to_another_account(target)
    before = _as_it_was(target)
    token, _ = user_service_env.issue_tokens("u1")
    topic = {"type": "topic_message", "message": "Spend review"}
    agent = start_agent([[metadata(thread_id="t-one"), replies(send(topic, ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--token", token, "--user-id", "u1", "--timeout", "20", "--query", "q",
                    env={"ORVELO_THREAD_SHELF": str(target)})
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout
    assert _as_it_was(target) == before
    said = "" if why is None else f"orvelo: {target} {why}: it is left as it is, and this session is not recorded\n"
    assert result.stderr == said, result


def test_a_run_records_into_a_named_file_of_older_records_and_keeps_them(
        orvelo, user_service_env, start_agent, isolated_home):
    path = isolated_home / "sync" / "sessions.json"
    write(path, OLDER_SHAPES)
    token, _ = user_service_env.issue_tokens("u1")
    topic = {"type": "topic_message", "message": "Spend review"}
    agent = start_agent([[metadata(thread_id="t-one"), replies(send(topic, ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--token", token, "--user-id", "u1", "--timeout", "20", "--query", "q",
                    env={"ORVELO_THREAD_SHELF": str(path)})
    assert (result.returncode, result.stderr) == (0, ""), result
    entries = read(path)
    assert [(e["thread_id"], e["conversation"]) for e in entries[:1]] == [("t-one", "Spend review")]
    assert entries[1:] == OLDER_SHAPES


def test_resume_lists_a_named_file_of_older_records(orvelo, start_agent, isolated_home):
    # Written before "language" was recorded, dated ahead of the running session so the numbers stay.
    agent = start_agent([[metadata(), hold()]])
    older = [record(f"th-{n}", endpoint=agent.url, language=MISSING, updated_at=f"2099-12-01T10:0{n}:00+00:00")
             for n in (3, 2, 1)]
    path = isolated_home / "sync" / "sessions.json"
    write(path, older)
    result = orvelo("--url", agent.url, "--token", "token-0123456789abcdef", "--user-id", "u1",
                    env={"ORVELO_THREAD_SHELF": str(path), "ORVELO_OAUTH_BASE_URL": "http://127.0.0.1:9/"},
                    stdin="/resume\n3\n/exit\n")
    assert (result.returncode, result.stderr) == (0, ""), result
    rows = [line.split()[:2] for line in result.stdout.splitlines() if ". th-" in line]
    assert rows == [["1.", "th-3"], ["2.", "th-2"], ["3.", "th-1"]]
    assert agent.connections[-1].params["thread_id"] == "th-1"
    assert [e for e in read(path) if e["thread_id"] in ("th-3", "th-2")] == older[:2]


@pytest.mark.skipif(os.name == "nt", reason="links need privileges on Windows")
def test_a_run_records_through_the_users_link_beside_hand_made_entries(
        orvelo, user_service_env, start_agent, isolated_home):
    # A dotfile manager's link into a synced folder, whose file holds an entry written by hand.
    link, target = _own_link(isolated_home, isolated_home / "sync" / "sessions.json")
    target.parent.mkdir()
    write(target, [{"thread_id": "th-1", "title": "mine"}])
    token, _ = user_service_env.issue_tokens("u1")
    topic = {"type": "topic_message", "message": "Spend review"}
    agent = start_agent([[metadata(thread_id="t-one"), replies(send(topic, ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--token", token, "--user-id", "u1", "--timeout", "20", "--query", "q")
    assert result.returncode == 0, result
    assert result.stderr == "", result
    assert os.readlink(link) == str(target)
    entries = read(target)
    assert [(e["thread_id"], e["conversation"]) for e in entries[:1]] == [("t-one", "Spend review")]
    assert entries[1:] == [{"thread_id": "th-1", "title": "mine"}]


@pytest.mark.skipif(os.name == "nt", reason="named pipes are a POSIX facility")
def test_saving_never_replaces_a_fifo(isolated_home):
    path = default_file(isolated_home)
    make_odd_file(path, "fifo")
    with pytest.raises(OSError, match="not a regular file"):
        Shelf()._save_entries([{"thread_id": "t1"}])
    assert stat.S_ISFIFO(os.lstat(path).st_mode)
    assert sorted(p.name for p in path.parent.iterdir()) == ["sessions.json"]


_LIST_THEN_UPSERT = """
from cli.thread_shelf import OrveloThreadShelf
shelf = OrveloThreadShelf()
before = [e["thread_id"] for e in shelf.list_sessions()]
shelf.upsert_session(thread_id="new", endpoint="e", user_id="u", language=None)
result = [before, [e["thread_id"] for e in shelf.list_sessions()]]
"""


def test_a_file_too_large_to_read_is_left_alone_and_said_once(isolated_home, capfd):
    # Valid sessions padded past the size the store reads: listed as none, never written over.
    path = default_file(isolated_home)
    make_odd_file(path, "oversized", [{"thread_id": f"t{i}", "updated_at": i} for i in range(150)])
    before = path.read_bytes()
    outcome = run_bounded(_LIST_THEN_UPSERT)  # a fresh store, as the next run makes
    assert outcome.result == [[], []]
    assert outcome.peak_mib < PEAK_LIMIT_MIB
    shelf = Shelf()
    upsert(shelf, "t0", conversation="T")
    shelf.update_conversation(thread_id="t1", conversation="Title")
    upsert(shelf, "other")
    assert path.read_bytes() == before
    assert sorted(p.name for p in path.parent.iterdir()) == ["sessions.json"]
    out, err = capfd.readouterr()
    assert out == ""
    assert err.count("\n") == 1 and err.count(str(path)) == 1 and "larger than 4 MiB" in err, err


# -- what is written stays readable -----------------------------------------------------------

HUGE = 5 * 1024 * 1024


@pytest.mark.parametrize("call", ["update_conversation", "upsert_session"])
def test_a_huge_title_is_cut_and_no_session_is_lost(isolated_home, call):
    entries = [{"thread_id": f"t{i}", "conversation": f"topic {i}", "updated_at": 1000 + i} for i in range(150)]
    write(default_file(isolated_home), entries)
    title = " " + "\u4e2d" * 998 + " \u00e9" + "x" * HUGE
    shelf = Shelf()
    if call == "update_conversation":
        shelf.update_conversation(thread_id="t7", conversation=title)
    else:
        upsert(shelf, "t7", conversation=title)
    listed = {e["thread_id"]: e for e in shelf.list_sessions(limit=1000)}
    assert len(listed) == 150
    # 1,000 characters at most: the start of the title, then the ellipsis (blanks before it dropped).
    assert listed["t7"]["conversation"] == "\u4e2d" * 998 + "\u2026"
    assert listed["t8"]["conversation"] == "topic 8"
    shelf.update_conversation(thread_id="t9", conversation="x" * 1000)
    assert shelf.list_sessions(limit=1000)[0]["conversation"] == "x" * 1000  # at the limit: kept whole


@pytest.mark.parametrize("case", ["new entry", "foreign members"])
def test_a_write_the_reader_would_refuse_is_not_made(isolated_home, case):
    # An entry too large for the file (a huge endpoint) or a file already near the limit (members
    # another program stored): the write fails, and the sessions already there stay as they were.
    path = default_file(isolated_home)
    entries = [{"thread_id": f"t{i}", "updated_at": i} for i in range(150)]
    endpoint = "e"
    if case == "new entry":
        endpoint = "e" * HUGE
    else:
        entries[0]["notes"] = "n" * (4 * 1024 * 1024 - 8000)
    write(path, entries)
    before = path.read_bytes()
    shelf = Shelf()
    with pytest.raises(OSError) as raised:
        upsert(shelf, "t-new", endpoint=endpoint, conversation="T" * 1000)
    assert raised.value.errno == errno.EFBIG and str(path) in str(raised.value)
    assert path.read_bytes() == before
    assert sorted(p.name for p in path.parent.iterdir()) == ["sessions.json"]
    assert len(shelf.list_sessions(limit=1000)) == 150


def test_candidates_that_do_not_qualify_are_dropped(store):
    # Read alike everywhere; a named file holding them is not the store's to write.
    good = {"thread_id": " keep ", "updated_at": "2024-01-01T00:00:00+00:00"}
    write(store.path, {"sessions": [
        good, 3, "x", None, [], {"thread_id": None}, {"thread_id": ""}, {"thread_id": "   "},
        {"thread_id": 0}, {"thread_id": False}, {"thread_id": []}, {"no": "id"},
        {"thread_id": 42, "updated_at": "2023-01-01T00:00:00+00:00"}]})
    before = store.path.read_bytes()
    shelf = store.shelf()
    assert shelf._load_entries() == [good, {"thread_id": 42,
                                            "updated_at": "2023-01-01T00:00:00+00:00"}]
    upsert(shelf, "keep")  # matches " keep " and rewrites its id trimmed
    if store.named:
        assert store.path.read_bytes() == before
    else:
        assert [e["thread_id"] for e in read(store.path)] == ["keep", 42]


# -- upsert -----------------------------------------------------------------------------------

def test_second_upsert_keeps_created_and_stored_values(store):
    shelf = store.shelf()
    shelf.upsert_session(thread_id="t1", endpoint="e1", user_id="u1", language="en",
                         cwd="/w", branch="main", conversation="First")
    first = read(store.path)[0]
    time.sleep(0.002)
    shelf.upsert_session(thread_id="t1", endpoint="e2", user_id="u2", language="",
                         cwd=None, branch="", conversation="   ")
    (entry,) = read(store.path)
    assert entry["created_at"] == first["created_at"]
    assert entry["updated_at"] > first["updated_at"]
    assert (entry["endpoint"], entry["user_id"]) == ("e2", "u2")
    assert (entry["language"], entry["cwd"], entry["branch"]) == ("en", "/w", "main")
    assert entry["conversation"] == "First"
    shelf.upsert_session(thread_id="t1", endpoint="e2", user_id="u2", language=" ",
                         cwd="/x", branch="dev", conversation=" Second ")
    (entry,) = read(store.path)
    assert (entry["language"], entry["cwd"], entry["branch"]) == (" ", "/x", "dev")
    assert entry["conversation"] == "Second"


def test_stored_empty_values_fall_back_and_null_title_stays(store):
    write(store.path, [{"thread_id": "t1", "language": 0, "cwd": None, "branch": False, "conversation": None,
                        "updated_at": STAMP}])
    upsert(store.shelf(), "t1")
    (entry,) = read(store.path)
    assert (entry["language"], entry["cwd"], entry["branch"]) == ("", "", "-")
    assert entry["conversation"] is None
    assert "created_at" not in entry


def test_blank_thread_id_touches_nothing(store):
    upsert(store.shelf(), " \u3000\t")
    assert not store.path.parent.exists()


def test_sort_newest_first_stable_and_cut_to_200(store):
    base = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    entries = [{"thread_id": f"t{i}", "updated_at": (base + datetime.timedelta(seconds=i)).isoformat()}
               for i in range(199)]
    entries.insert(50, {"thread_id": "bad-time", "updated_at": "yesterday"})
    entries.insert(10, {"thread_id": "same-a", "updated_at": entries[5]["updated_at"]})
    write(store.path, entries)  # 201 entries
    before = store.path.read_bytes()
    upsert(store.shelf(), "fresh")
    if store.named:  # more than the store writes: another tool's list, left as it is
        assert store.path.read_bytes() == before
        return
    ids = [e["thread_id"] for e in read(store.path)]
    assert len(ids) == 200
    assert ids[0] == "fresh" and ids[1] == "t198"
    assert "bad-time" not in ids and "t0" not in ids
    assert ids.index("t5") < ids.index("same-a") == ids.index("t5") + 1


# -- update_conversation ----------------------------------------------------------------------

def test_update_conversation_changes_only_first_match(store):
    entries = [{"thread_id": f"t{i}", "updated_at": "2020-01-01"} for i in range(205)]
    entries[3] = {"thread_id": " dup ", "updated_at": "1970-01-01T00:00:01Z", "conversation": "old", "z": 1}
    entries[7] = {"thread_id": "dup", "conversation": "other", "updated_at": STAMP}
    write(store.path, entries)
    before = store.path.read_bytes()
    store.shelf().update_conversation(thread_id="dup", conversation="  New title ")
    if store.named:  # more than the store writes: another tool's list, left as it is
        assert store.path.read_bytes() == before
        return
    after = read(store.path)
    assert len(after) == 205
    assert after[3]["thread_id"] == " dup " and after[3]["conversation"] == "New title"
    assert list(after[3]) == ["thread_id", "updated_at", "conversation", "z"]
    assert after[3]["updated_at"].endswith("+00:00")
    assert after[7] == entries[7]
    assert after[:3] + after[4:7] + after[8:] == entries[:3] + entries[4:7] + entries[8:]


@pytest.mark.parametrize("thread_id, title", [("missing", "T"), ("t1", "  "), ("  ", "T")])
def test_update_conversation_noop_leaves_bytes(store, thread_id, title):
    path = store.path
    path.parent.mkdir()
    raw = b'[{"thread_id": "t1", "updated_at": "2024-05-01"}]'
    path.write_bytes(raw)
    store.shelf().update_conversation(thread_id=thread_id, conversation=title)
    assert path.read_bytes() == raw


def test_update_conversation_without_file_creates_nothing(store):
    store.shelf().update_conversation(thread_id="t", conversation="T")
    assert not store.path.parent.exists()


# -- list_sessions ----------------------------------------------------------------------------

def test_list_filters_sort_and_limits(store):
    write(store.path, [
        {"thread_id": "a", "endpoint": "e1", "user_id": "u1", "updated_at": 100},
        {"thread_id": "b", "endpoint": "e1 ", "user_id": "u1", "updated_at": 300},
        {"thread_id": "c", "endpoint": "e1", "user_id": "u2", "updated_at": 200},
        {"thread_id": "d", "endpoint": "e1", "user_id": "u1", "updated_at": "1970-01-01T00:05:50Z"},
        {"thread_id": "e", "user_id": "u1", "updated_at": 400},
    ])
    shelf = store.shelf()

    def ids(**kw):
        return [e["thread_id"] for e in shelf.list_sessions(**kw)]

    assert ids() == ["e", "d", "b", "c", "a"]
    assert ids(endpoint="e1", user_id="u1") == ["d", "a"]
    assert ids(endpoint="", user_id="u2") == ["c"]
    assert ids(endpoint="E1") == []
    assert ids(limit=2) == ["e", "d"]
    assert ids(limit=2.9) == ["e", "d"]
    assert ids(limit=0) == ["e"] and ids(limit=-5) == ["e"]
    assert ids(endpoint="none", limit=0) == []
    listed = shelf.list_sessions()
    listed[0]["thread_id"] = "changed"
    assert ids()[0] == "e"


@pytest.mark.parametrize("call", [
    lambda s: s.upsert_session(thread_id=None, endpoint="e", user_id="u", language=None),
    lambda s: s.upsert_session(thread_id="t", endpoint=None, user_id="u", language=None),
    lambda s: s.upsert_session(thread_id="t", endpoint="e", user_id="u", language=3),
    lambda s: s.upsert_session(thread_id="t", endpoint="e", user_id="u", language=None, cwd=1),
    lambda s: s.upsert_session(thread_id="t", endpoint="e", user_id="u"),
    lambda s: s.update_conversation(thread_id="t", conversation=None),
    lambda s: s.list_sessions(limit="3"),
    lambda s: s.list_sessions(endpoint=5),
])
def test_wrong_argument_kinds_are_refused_before_reading(isolated_home, call):
    path = default_file(isolated_home)
    path.parent.mkdir()
    path.write_text('[{"thread_id": "t"}]')
    with pytest.raises(TypeError):
        call(Shelf())
    assert path.read_text() == '[{"thread_id": "t"}]'


# -- timestamps -------------------------------------------------------------------------------

def _local(y, mo, d, h=0, mi=0, s=0):
    return datetime.datetime(y, mo, d, h, mi, s).timestamp()


@pytest.mark.parametrize("value, expected", [
    (None, 0.0), (False, 0.0), (0, 0.0), ("", 0.0), ([], 0.0), ({}, 0.0), ("   ", 0.0),
    (True, 1.0), (12, 12.0), (-3.5, -3.5), ([1], 0.0), ({"a": 1}, 0.0),
    ("yesterday", 0.0), ("2024-13-01", 0.0), (float("nan"), 0.0),
    ("2024-01-02T03:04:05Z", 1704164645.0),
    (" 2024-01-02T03:04:05.250000+00:00 ", 1704164645.25),
    ("2024-01-02T05:04:05+02:00", 1704164645.0),
    ("2024-01-02T03:04:05", _local(2024, 1, 2, 3, 4, 5)),
    ("2024-01-02", _local(2024, 1, 2)),
])
def test_parse_timestamp(value, expected):
    assert ts._parse_timestamp(value) == pytest.approx(expected)


# -- robustness of writes ---------------------------------------------------------------------

def test_failed_replace_leaves_target_and_no_temp(isolated_home):
    path = default_file(isolated_home)
    (path / "inside").mkdir(parents=True)  # a folder where the file should be: the move fails
    with pytest.raises(OSError):
        upsert(Shelf(), "new")
    assert sorted(p.name for p in path.parent.iterdir()) == ["sessions.json"]
    assert sorted(p.name for p in path.iterdir()) == ["inside"]


def test_parent_that_is_a_file_raises(isolated_home):
    (isolated_home / "blocker").write_text("x")
    with pytest.raises(OSError):
        upsert(Shelf(str(isolated_home / "blocker" / "s.json")), "t")


def test_stale_fixed_temp_name_does_not_disturb_writes(isolated_home):
    path = default_file(isolated_home)
    path.parent.mkdir()
    (path.parent / "sessions.tmp").mkdir()  # a leftover that a fixed temp name would trip over
    upsert(Shelf(), "t1")
    assert [e["thread_id"] for e in read(path)] == ["t1"]


_WRITER = """
import sys
from cli.thread_shelf import OrveloThreadShelf
shelf = OrveloThreadShelf(sys.argv[1])
for i in range(60):
    shelf.upsert_session(thread_id=f"{sys.argv[2]}-{i}", endpoint="e", user_id="u", language=None)
"""


def test_overlapping_writers_never_corrupt_the_file(tmp_path):
    target = tmp_path / "shared" / "sessions.json"
    procs = [subprocess.Popen([sys.executable, "-c", _WRITER, str(target), name],
                              stderr=subprocess.PIPE)
             for name in ("a", "b", "c")]
    errors = [p.communicate(timeout=60)[1] for p in procs]
    assert [p.returncode for p in procs] == [0, 0, 0], errors
    entries = read(target)
    assert entries and all(isinstance(e, dict) and e["thread_id"] for e in entries)
    assert sorted(p.name for p in target.parent.iterdir()) == ["sessions.json"]


_SIZE_LIMITED = """
import resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))
from cli.thread_shelf import OrveloThreadShelf
try:
    OrveloThreadShelf().upsert_session(thread_id="big", endpoint="e" * 5000, user_id="u",
                                       language=None)
except OSError as e:
    print("error", e.errno)
"""


@pytest.mark.skipif(os.name == "nt", reason="file size limits are a POSIX facility")
def test_a_failed_write_keeps_the_old_file_and_leaves_no_temp(isolated_home):
    path = default_file(isolated_home)
    write(path, [{"thread_id": "old"}])
    before = path.read_bytes()
    done = subprocess.run([sys.executable, "-c", _SIZE_LIMITED], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.startswith("error"), done.stderr
    assert path.read_bytes() == before
    assert sorted(p.name for p in path.parent.iterdir()) == ["sessions.json"]
