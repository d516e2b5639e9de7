"""~/.orvelo holds the user's credentials, recent sessions (working folders, conversation titles)
and generated files: every writer creates it owner-only, and leaves a folder that exists as its owner
set it."""
import os
import stat

import pytest

import cli.oauth as oauth
from cli import output_drops as od
from cli import thread_shelf as ts

pytestmark = pytest.mark.skipif(os.name == "nt", reason="POSIX permission bits")


@pytest.fixture(autouse=True)
def common_umask():
    # The usual umask, which leaves new folders group- and world-readable unless the program says not.
    previous = os.umask(0o022)
    yield
    os.umask(previous)


def save_credentials(home):
    oauth.save_tokens(oauth.OAuthTokens("a", "r", 3600, 1.0, "http://b/", "c"))
    return [home / ".orvelo" / "auth.json"]


def record_session(home):
    ts.OrveloThreadShelf().upsert_session(thread_id="t", endpoint="e", user_id="u", language=None)
    return [home / ".orvelo" / "sessions.json"]


def write_generated_file(home):
    (_,) = od.write_output_drops(file_type="file", file_path="a.txt", content="x", thread_hint="th-1")
    return [home / ".orvelo" / "th-1", home / ".orvelo" / "th-1" / "generated_files"]


WRITERS = [save_credentials, record_session, write_generated_file]


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


@pytest.mark.parametrize("writer", WRITERS)
def test_writer_creates_the_folder_owner_only(isolated_home, writer):
    made = writer(isolated_home)
    assert mode(isolated_home / ".orvelo") == 0o700
    for path in made:
        assert mode(path) == (0o700 if path.is_dir() else 0o600), path


@pytest.mark.parametrize("writer", WRITERS)
def test_writer_keeps_the_mode_of_an_existing_folder(isolated_home, writer):
    (isolated_home / ".orvelo").mkdir()
    os.chmod(isolated_home / ".orvelo", 0o751)
    writer(isolated_home)
    assert mode(isolated_home / ".orvelo") == 0o751


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o222, 0o277], ids=lambda m: "umask-%04o" % m)
def test_a_new_sessions_file_is_owner_only_and_stays_the_program_s_whatever_the_umask(isolated_home, umask):
    # A umask that takes the owner's write bit would make the program's own file read as one its owner
    # made read-only, and no later session would be recorded.
    (isolated_home / ".orvelo").mkdir()
    os.umask(umask)
    (path,) = record_session(isolated_home)
    assert mode(path) == 0o600
    ts.OrveloThreadShelf().upsert_session(thread_id="t2", endpoint="e", user_id="u", language=None)
    assert sorted(e["thread_id"] for e in ts.OrveloThreadShelf().list_sessions()) == ["t", "t2"]


OTHER_GID = 12345


@pytest.mark.parametrize("through_a_link", [False, True], ids=["file", "through a link"])
@pytest.mark.parametrize("before, after", [pytest.param(*case, id="%04o-to-%04o" % case) for case in [
    # Who may read it stays as its owner set it: it holds no login, and a stricter umask is no say.
    (0o600, 0o600), (0o640, 0o640), (0o644, 0o644), (0o604, 0o604),
    # Never writable by others (a file others may change could steer the next /resume), nor set-id.
    (0o664, 0o644), (0o666, 0o644), (0o4644, 0o644),
]])
def test_a_rewritten_sessions_file_keeps_who_may_read_it(isolated_home, through_a_link, before, after):
    os.umask(0o077)
    path = isolated_home / ".orvelo" / "sessions.json"
    target = isolated_home / "sync" / "sessions.json" if through_a_link else path
    for folder in {path.parent, target.parent}:
        folder.mkdir()
    if through_a_link:
        path.symlink_to(target)
    target.write_text("[]")
    os.chmod(target, before)
    record_session(isolated_home)
    assert mode(target) == after
    assert path.is_symlink() == through_a_link and "thread_id" in target.read_text()


def test_a_rewritten_sessions_file_keeps_its_group(isolated_home):
    # The group bits belong to the group: kept together.
    if os.geteuid() != 0:
        pytest.skip("only root can give a file a group it is no member of")
    path = isolated_home / ".orvelo" / "sessions.json"
    path.parent.mkdir()
    path.write_text("[]")
    os.chown(path, -1, OTHER_GID)
    os.chmod(path, 0o640)
    record_session(isolated_home)
    assert (path.stat().st_gid, mode(path)) == (OTHER_GID, 0o640)
