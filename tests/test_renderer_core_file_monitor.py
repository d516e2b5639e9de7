"""file_monitor messages: files handed to the artifact writer and announced one line each."""
import pathlib

import pytest

from cli import output_drops
from kit.render_capture import make_renderer


def _make(**kwargs):
    kwargs.setdefault("live_status_enabled", False)
    return make_renderer(**kwargs)


def _announced(out):
    """(label, absolute path) of every "Generated a file: " line, checked to be exactly as built."""
    found = []
    for line in out.text().splitlines():
        assert line.startswith("Generated a file: ") and line.endswith(")")
        label, _, path = line[len("Generated a file: "):-1].rpartition(" (")
        assert line == output_drops.format_generated_line(label, path)
        found.append((label, path))
    return found


@pytest.mark.parametrize("plain", [True, False])
@pytest.mark.parametrize("historical", [False, True])
def test_json_folder_announces_each_file_in_writer_order(isolated_home, plain, historical):
    r, out = _make(plain=plain)
    msg = {"type": "file_monitor", "file_type": "json_folder", "file_path": "out",
           "content": {"b": 1, "a": [2], "c": "x"}, "thread_id": "t-1"}
    assert r.render_message(msg, historical=historical) is None
    found = _announced(out)
    assert [label for label, _ in found] == ["out/b", "out/a", "out/c"]
    folder = (isolated_home / ".orvelo" / "t-1" / "generated_files").resolve()
    for _, path in found:
        assert pathlib.Path(path).is_absolute() and pathlib.Path(path).parent == folder
    assert "\x1b" not in out.text()  # unstyled, so a reader of the output gets the line as built


@pytest.mark.parametrize("plain", [True, False])
def test_a_name_with_bidirectional_controls_is_announced_without_them(isolated_home, plain):
    r, out = _make(plain=plain)
    r.render_message({"type": "file_monitor", "file_path": "invoice\u202etxt\u2066.exe", "content": "x",
                      "thread_id": "t"})
    [(label, path)] = _announced(out)
    assert label == "invoicetxt.exe" and pathlib.Path(path).read_text() == "x"
    assert "\u202e" not in out.text() and "\u2066" not in out.text()


@pytest.mark.parametrize("msg", [
    {"file_type": "excel", "file_path": "a.xlsx", "content": "UEsDBA=="},
    {"file_type": "binary", "file_path": "a.bin", "content": "AAEC"},
    {"file_type": "json_folder", "file_path": "d", "content": {}},
    {"file_type": "csv", "file_path": "a.csv", "content": ""},
    {"file_path": "a.txt", "content": ""},
])
def test_payloads_that_yield_no_file_print_nothing(isolated_home, msg):
    r, out = _make()
    r.render_message({"type": "file_monitor", "thread_id": "t", **msg})
    assert out.text() == ""
    assert not (isolated_home / ".orvelo").exists()


@pytest.mark.parametrize("msg", [
    {"file_type": "json", "file_path": "r.json"},
    {"file_type": "json", "file_path": "r.json", "content": None},
])
def test_absent_or_null_content_reaches_the_writer_as_null(isolated_home, msg):
    r, out = _make()
    r.render_message({"type": "file_monitor", "thread_id": "t", **msg})
    ((label, path),) = _announced(out)
    assert label == "r.json" and pathlib.Path(path).read_text() == "null"


@pytest.mark.parametrize("thread_id, hint, segment", [
    ("  t-9  ", "hint-1", "t-9"),
    ("   ", "hint-1", "hint-1"),
    (None, "hint-1", "hint-1"),
    (None, None, "unknown-thread"),
])
def test_thread_folder_choice(isolated_home, thread_id, hint, segment):
    r, out = _make()
    r.set_artifact_thread_hint(hint)
    msg = {"type": "file_monitor", "file_path": "n.txt", "content": "hello"}
    if thread_id is not None:
        msg["thread_id"] = thread_id
    r.render_message(msg)
    ((label, path),) = _announced(out)
    assert label == "n.txt"
    assert pathlib.Path(path).parent == (isolated_home / ".orvelo" / segment / "generated_files").resolve()


@pytest.mark.parametrize("file_type", ["absent", None, ""])
def test_missing_file_type_is_written_as_text(isolated_home, file_type):
    r, out = _make()
    msg = {"type": "file_monitor", "file_path": "notes.md", "content": "# Title\nbody"}
    if file_type != "absent":
        msg["file_type"] = file_type
    r.render_message(msg)
    ((label, path),) = _announced(out)
    assert label == "notes.md"
    assert pathlib.Path(path).read_text() == "# Title\nbody"


def test_markup_like_and_long_labels_reach_the_output_exactly(isolated_home):
    r, out = _make(width=40)
    label = "reports/[/x] [b] :memo: and a name long enough to need wrapping.txt"
    r.render_message({"type": "file_monitor", "file_path": label, "content": "x", "thread_id": "t"})
    ((shown, _),) = _announced(out)
    assert shown == label
    assert len(out.text().splitlines()) == 1


def test_plain_output_drops_what_the_encoding_cannot_carry(isolated_home):
    r, out = _make(plain=True, encoding="ascii")
    r.render_message({"type": "file_monitor", "file_path": "✓report.txt", "content": "x", "thread_id": "t"})
    (line,) = out.text().splitlines()
    stored = next((isolated_home / ".orvelo" / "t" / "generated_files").iterdir())
    built = output_drops.format_generated_line("✓report.txt", str(stored.resolve()))
    assert line == built.encode("ascii", "ignore").decode("ascii")
    assert line.startswith("Generated a file: report.txt (")


@pytest.mark.parametrize("plain", [True, False])
def test_write_failure_is_one_warning_on_standard_error_and_rendering_goes_on(isolated_home, capfd, plain):
    (isolated_home / ".orvelo").write_text("not a folder")
    r, out = _make(plain=plain, profile="terminal")
    r.render_message({"type": "file_monitor", "file_path": "a.txt", "content": "x", "thread_id": "t"})
    r.render_message({"type": "agent_message", "agent_message": "still here"})
    assert out.lines() == ["still here"]
    _, err = capfd.readouterr()
    assert err.startswith("orvelo: failed to write generated file: ") and err.count("\n") == 1, err
    assert str(isolated_home / ".orvelo") in err and "\x1b" not in err


def test_file_monitor_message_must_be_a_dict():
    r, out = _make()
    with pytest.raises(TypeError):
        r._render_file_monitor(["file_monitor"])
    assert out.text() == ""
