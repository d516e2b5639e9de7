"""Self-upgrade: the installer child process (a stand-in interpreter that records its arguments and
answers with a chosen status and output), its console lines and its failure texts."""
import io
import json
import sys
import textwrap

import pytest
from rich.console import Console

from cli import helm_desk as hd


@pytest.fixture
def installer(tmp_path, monkeypatch):
    """Makes sys.executable a stand-in: installer(status, stdout, stderr) -> file of recorded argv."""
    def make(status=0, stdout="", stderr=""):
        record = tmp_path / "argv.json"
        script = tmp_path / "python-stand-in"
        script.write_text(textwrap.dedent(f"""\
            #!{sys.executable}
            import json, sys
            json.dump(sys.argv[1:], open({str(record)!r}, "w"))
            sys.stdout.write({stdout!r})
            sys.stderr.write({stderr!r})
            sys.exit({status})
            """))
        script.chmod(0o755)
        monkeypatch.setattr(sys, "executable", str(script))
        return record
    return make


def console():
    buf = io.StringIO()
    return Console(file=buf, no_color=True, width=300, soft_wrap=True), buf


def test_successful_upgrade(installer):
    record = installer(0, "lots of pip output", "warnings")
    con, buf = console()
    url = "http://wheels.example:8000/a b;[x]"
    assert hd._self_upgrade(url, con) is None
    assert json.loads(record.read_text()) == [
        "-m", "pip", "install", "--upgrade", "--no-cache-dir", "--find-links", url, "orvelo_cli"]
    assert buf.getvalue().splitlines() == [
        f"Upgrading orvelo_cli from {url}",  # shown as typed, never read as markup
        "Upgrade complete.",
        "Restart the CLI to use the newest version.",
    ]


@pytest.mark.parametrize("stdout,stderr,message", [
    ("out text", "  ERROR: no matching distribution \n", "ERROR: no matching distribution"),
    ("  only stdout says why\n", "   \n", "only stdout says why"),
    ("", "", "pip install failed"),
    (" \t", "\n", "pip install failed"),
])
def test_failed_upgrade(installer, stdout, stderr, message):
    installer(1, stdout, stderr)
    con, buf = console()
    with pytest.raises(RuntimeError) as info:
        hd._self_upgrade("http://127.0.0.1:11113", con)
    assert type(info.value) is RuntimeError and str(info.value) == message
    assert buf.getvalue().splitlines() == ["Upgrading orvelo_cli from http://127.0.0.1:11113"]


def test_installer_that_cannot_start(monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "executable", str(tmp_path / "missing-python"))
    con, _ = console()
    with pytest.raises(FileNotFoundError):
        hd._self_upgrade("http://127.0.0.1:11113", con)
