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


def test_sessions_file_is_rewritten_owner_only(isolated_home):
    path = isolated_home / ".orvelo" / "sessions.json"
    path.parent.mkdir()
    path.write_text("[]")
    os.chmod(path, 0o644)
    record_session(isolated_home)
    assert mode(path) == 0o600
