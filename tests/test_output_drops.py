"""Generated files: jobs built from a file_monitor payload, the per-thread folder, safe names,
exclusive writes, and the announcement line."""
import json
import os
import pathlib
import re
import uuid

import pytest

from cli import output_drops as od

NAME = re.compile(r"^[0-9a-f]{10}_(.+)$")


def drops(file_type, file_path="", content=None, thread_hint="th-1"):
    return od.write_output_drops(file_type=file_type, file_path=file_path, content=content,
                                 thread_hint=thread_hint)


def folder(home, segment="th-1"):
    return home / ".orvelo" / segment / "generated_files"


def only(result):
    (art,) = result
    path = pathlib.Path(art.absolute_path)
    return art.label, path, path.read_bytes()


# -- content per type -------------------------------------------------------------------------

@pytest.mark.parametrize("file_type, file_path, content, label, data", [
    ("json", "out/report.json", {"b": 1, "a": ["\u4e2d", 2.5]}, "out/report.json",
     '{\n  "b": 1,\n  "a": [\n    "\u4e2d",\n    2.5\n  ]\n}'.encode()),
    ("JSON", " ", "text", "output.json", b'"text"'),
    ("json", "", None, "output.json", b"null"),
    ("json", "", "", "output.json", b'""'),
    ("json", "", {"s": "\ud800"}, "output.json",
     json.dumps(str({"s": "\ud800"}), ensure_ascii=False).encode()),
    (" json", "", "plain text", "output.json", b"plain text"),
    ("file", "notes.md", "# T\r\n\u00e9", "notes.md", "# T\r\n\u00e9".encode()),
    ("", "", [1, True, None], "output.json", b"[\n  1,\n  true,\n  null\n]"),
    ("file", "", {"s": "\ud800"}, "output.json", str({"s": "\ud800"}).encode()),
    ("txt", "", 0, "output.json", b"0"),
    ("csv", "", [], "output.csv", b"[]"),
    ("csv", "t.csv", "a,b\n1,2", "t.csv", b"a,b\n1,2"),
    ("csv", "t.csv", [1, 2], "t.csv", b"[\n  1,\n  2\n]"),
    ("CSV", "t.csv",
     [{"n": "x,y", "q": 'say "hi"', "b": True, "z": None, "l": [1]},
      {"n": "line\nbreak", "q": 3, "b": False}],
     "t.csv",
     b'n,q,b,z,l\r\n"x,y","say ""hi""",True,,[1]\r\n"line\nbreak",3,False,,\r\n'),
])
def test_content_by_type(isolated_home, file_type, file_path, content, label, data):
    got_label, path, got = only(drops(file_type, file_path, content))
    assert (got_label, got) == (label, data)
    assert path.parent == folder(isolated_home).resolve()
    assert NAME.match(path.name).group(1) == os.path.basename(label)


@pytest.mark.parametrize("file_type, content", [
    ("excel", {"a": 1}), ("Binary", "AAAA"), ("csv", ""), ("file", ""), ("json_folder", [1]),
    ("json_folder", {}), ("json_folder", "text"),
])
def test_no_file_no_folder(isolated_home, file_type, content):
    assert drops(file_type, "x", content) == []
    assert not (isolated_home / ".orvelo").exists()


def test_json_folder_one_file_per_key(isolated_home):
    result = drops("json_folder", "exports//", {"b": {"k": 1}, "": [], "x/y.json": "\u00e9",
                                                 "none": None})
    labels = [a.label for a in result]
    assert labels == ["exports/b", "exports/", "exports/x/y.json", "exports/none"]
    names = [NAME.match(pathlib.Path(a.absolute_path).name).group(1) for a in result]
    assert names == ["b", "artifact", "y.json", "none"]
    contents = [pathlib.Path(a.absolute_path).read_bytes() for a in result]
    assert contents == [b'{\n  "k": 1\n}', b"[]", '"\u00e9"'.encode(), b"null"]
    assert drops("json_folder", "", {"k": 1})[0].label == "folder/k"


@pytest.mark.parametrize("content", [
    [{"a": 1}, {"a": 2, "extra": 3}],
    [{"a": 1}, "not an object"],
])
def test_csv_table_failure_creates_nothing(isolated_home, content):
    with pytest.raises(Exception):
        drops("csv", "t.csv", content)
    assert not (isolated_home / ".orvelo").exists()


def test_csv_text_that_cannot_be_utf8_fails_cleanly(isolated_home):
    with pytest.raises(UnicodeError):
        drops("csv", "t.csv", "bad \ud800")
    assert not (isolated_home / ".orvelo").exists()


# -- labels and file names --------------------------------------------------------------------

@pytest.mark.parametrize("file_path, label, name", [
    ("dir/a\r\nb.txt", "dir/a  b.txt", "a__b.txt"),
    ("../../escape.txt", "../../escape.txt", "escape.txt"),
    ("/etc/passwd", "/etc/passwd", "passwd"),
    ("..", "..", ".."),
    ("dir/", "dir/", "artifact"),
    ("\n\r", "output.json", "output.json"),
    ("\u62a5\u544a \U0001f600.json", "\u62a5\u544a \U0001f600.json", "\u62a5\u544a__.json"),
    ("x" * 130 + ".json", "x" * 130 + ".json", "x" * 120),
    ("C:\\Users\\me\\r.json", "C:\\Users\\me\\r.json",
     "r.json" if os.name == "nt" else "C__Users_me_r.json"),
])
def test_labels_and_safe_names_stay_inside(isolated_home, file_path, label, name):
    got_label, path, _ = only(drops("file", file_path, "data"))
    assert got_label == label
    assert NAME.match(path.name).group(1) == name
    assert path.parent == folder(isolated_home).resolve()


@pytest.mark.parametrize("args, expected", [
    (("", "output", ""), "output"), ((None,), "output"), (("a/b//",), "b"),
    (("report", "output", ".CSV"), "report.CSV"), (("report.csv", "output", ".CSV"), "report.csv"),
    (("x" * 119, "output", ".json"), "x" * 119 + "."), (("a b!", "d", ""), "a_b_"),
    (("///", "dflt", ".txt"), "dflt.txt"),
])
def test_safe_filename(args, expected):
    assert od._safe_filename(*args) == expected


# -- the per-thread folder --------------------------------------------------------------------

@pytest.mark.parametrize("hint, segment", [
    (None, "unknown-thread"), ("", "unknown-thread"), (" \t ", "unknown-thread"),
    (".", "unknown-thread"), ("..", "unknown-thread"), (" a b ", "a_b"),
    ("t/../x", "t_.._x"), ("\u7ebf\u7a0b-1_\u00b2.x", "\u7ebf\u7a0b-1_\u00b2.x"),
    ("\U0001f600", "_"), ("a" * 200, "a" * 128),
    ("CON", "_CON"), ("nul", "_nul"), ("Com7", "_Com7"), ("lpt1", "_lpt1"),
    ("COM0", "COM0"), ("CONSOLE", "CONSOLE"), ("aux.", "aux."),
])
def test_thread_segment(isolated_home, hint, segment):
    _, path, _ = only(drops("file", "a.txt", "x", thread_hint=hint))
    assert path.parent == folder(isolated_home, segment).resolve()


def test_sanitize_and_artifact_dir(isolated_home):
    assert od._sanitize_path_segment("a b c", 3) == "a_b"
    assert od._sanitize_path_segment("x" * 300) == "x" * 128
    d = od._artifact_dir("t1")
    assert pathlib.Path(d) == folder(isolated_home, "t1") and pathlib.Path(d).is_dir()
    assert od.GENERATED_SUBDIR == "generated_files"


def test_path_resolves_links(isolated_home, tmp_path):
    real = tmp_path / "real-orvelo"
    real.mkdir()
    os.symlink(real, isolated_home / ".orvelo")
    _, path, _ = only(drops("file", "a.txt", "x"))
    assert str(path) == str(real.resolve() / "th-1" / "generated_files" / path.name)
    assert os.path.isabs(str(path))


# -- writing ----------------------------------------------------------------------------------

def test_existing_file_is_never_replaced(isolated_home, monkeypatch):
    fixed = uuid.UUID("0123456789abcdef0123456789abcdef")
    draws = iter([fixed, uuid.UUID("fedcba98765432100123456789abcdef"), fixed])
    monkeypatch.setattr(uuid, "uuid4", lambda: next(draws))
    target = folder(isolated_home)
    target.mkdir(parents=True)
    (target / "0123456789_a.txt").write_bytes(b"keep me")
    result = drops("json_folder", "", {"a.txt": 1, "b.txt": 2})
    names = sorted(p.name for p in target.iterdir())
    assert names == ["0123456789_a.txt", "0123456789_b.txt", "fedcba9876_a.txt"]
    assert (target / "0123456789_a.txt").read_bytes() == b"keep me"
    assert [pathlib.Path(a.absolute_path).name for a in result] == ["fedcba9876_a.txt",
                                                                    "0123456789_b.txt"]


def test_distinct_names_for_repeated_messages(isolated_home):
    paths = {drops("file", "same.txt", "x")[0].absolute_path for _ in range(20)}
    assert len(paths) == 20


def test_folder_blocked_by_a_file_raises(isolated_home):
    (isolated_home / ".orvelo").write_text("not a folder")
    with pytest.raises(OSError):
        drops("file", "a.txt", "x")


def test_written_artifact_is_a_named_pair(isolated_home):
    art = drops("file", "a.txt", "x")[0]
    label, path = art
    assert (art.label, art.absolute_path) == (label, path) == ("a.txt", art[1])
    assert od.WrittenArtifact("l", "/p") == ("l", "/p")
    assert od.write_artifacts_to_tmp(file_type="file", file_path="b.txt", content="y",
                                     thread_hint=None)[0].label == "b.txt"


def test_jobs_only_touch_nothing(isolated_home):
    jobs = od.file_monitor_to_artifact_jobs(file_type="json_folder", file_path="f",
                                            content={"a": 1, "b": "x"})
    assert [(j.label, j.data) for j in jobs] == [("f/a", b"1"), ("f/b", b'"x"')]
    assert not (isolated_home / ".orvelo").exists()


# -- announcement -----------------------------------------------------------------------------

def test_format_generated_line():
    assert od.format_generated_line("a [b].json", "/h/x") == "Generated a file: a [b].json (/h/x)"
    with pytest.raises(TypeError):
        od.format_generated_line("a", None)


_SIZE_LIMITED = """
import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
from cli import output_drops
try:
    output_drops.write_output_drops(file_type="json_folder", file_path="f",
                                    content={"small": 1, "big": "x" * 5000}, thread_hint="t")
except OSError as e:
    print("error", e.errno)
"""


@pytest.mark.skipif(os.name == "nt", reason="file size limits are a POSIX facility")
def test_a_failed_write_leaves_no_partial_file(isolated_home):
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", _SIZE_LIMITED], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.startswith("error"), done.stderr
    files = list(folder(isolated_home, "t").iterdir())
    assert [NAME.match(p.name).group(1) for p in files] == ["small"]  # the earlier file stays
    assert files[0].read_bytes() == b"1"
