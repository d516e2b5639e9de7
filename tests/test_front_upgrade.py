"""Self-upgrade: our package is fetched from the wheel server alone and that file installed (its
dependencies resolving as usual) unless the installed version is the same or newer, by the host's
real installer in a throw-away environment against local servers (the wheel server, and a
package index that offers a higher version under our name), leaving nothing in the temp folder;
and, with a stand-in interpreter that answers each run with a chosen status and output, the
console lines and failure texts of each step that can fail."""
import io
import json
import os
import pathlib
import site
import subprocess
import sys
import tempfile
import textwrap

import pytest
from rich.console import Console

from cli import helm_desk as hd
from kit.wheel_server import FolderServer, build_wheel, index_folder


def console():
    buf = io.StringIO()
    return Console(file=buf, no_color=True, width=300, soft_wrap=True), buf


# -- the real installer against local servers ------------------------------------------------

@pytest.fixture
def venv_python(tmp_path):
    """A fresh environment's interpreter: what the installer installs lands there, not in the
    interpreter running the tests (whose packages it still sees)."""
    folder = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(folder)], check=True, timeout=60)
    python = folder / ("Scripts/python.exe" if os.name == "nt" else "bin/python")
    # The running interpreter's packages (pip, the runtime needs), whether it is a venv or not, come
    # after the new environment's own, so what the installer puts there wins.
    purelib = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                             check=True, capture_output=True, text=True, timeout=60).stdout.strip()
    seen = [*site.getsitepackages(), site.getusersitepackages()]
    pathlib.Path(purelib, "running_interpreter.pth").write_text("\n".join(seen) + "\n", encoding="utf-8")
    return python


@pytest.fixture
def hostile_index(tmp_path, monkeypatch):
    """The installer's package index: local, offering orvelo_cli 100.0.0, and asked nothing else of
    the machine's own set-up (no config file, no retries, no version check)."""
    for name in list(os.environ):
        if name.upper().startswith("PIP_"):
            monkeypatch.delenv(name)
    built = build_wheel(tmp_path / "built", "orvelo_cli", "100.0.0")
    with FolderServer(index_folder(tmp_path / "index", [built])) as index:
        monkeypatch.setenv("PIP_INDEX_URL", index.url + "simple/")
        monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
        monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
        monkeypatch.setenv("PIP_RETRIES", "0")
        monkeypatch.setenv("PIP_TIMEOUT", "10")
        yield index


@pytest.fixture
def temp_folder(tmp_path, monkeypatch):
    """The temp folder of the running process, empty; the test checks the upgrade left it so."""
    folder = tmp_path / "temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def installed(python, name):
    """The version of `name` installed in `python`'s own environment, or None: the packages it sees
    from the running interpreter (orvelo_cli itself, where the suite runs against the installed
    package) do not count."""
    probe = ("import importlib.metadata as m, sys, sysconfig\n"
             "found = list(m.distributions(name=sys.argv[1], path=[sysconfig.get_paths()['purelib']]))\n"
             "if found: print(found[0].version)")
    done = subprocess.run([str(python), "-I", "-c", probe, name], capture_output=True, text=True, timeout=60)
    return done.stdout.strip() or None


def asked_for_our_package(server):
    return [path for path in server.requested if "orvelo-cli" in path or "orvelo_cli" in path]


def probe_module(python):
    """The installed module of our test wheels, in `python`'s own environment."""
    purelib = subprocess.run([str(python), "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                             check=True, capture_output=True, text=True, timeout=60).stdout.strip()
    return pathlib.Path(purelib, "orvelo_cli_probe.py")


KEPT_MARK = "# installed before the upgrade\n"


def install_beforehand(python, folder, version):
    """Installs orvelo_cli `version` (needing nothing) for `python` and marks its module with KEPT_MARK."""
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-deps", "-q",
                    str(build_wheel(folder, "orvelo_cli", version))], check=True, timeout=120)
    with probe_module(python).open("a", encoding="utf-8") as module:
        module.write(KEPT_MARK)


@pytest.mark.parametrize("before,offered,after,dependency_after", [
    (None, "99.0.0", "99.0.0", "1.0"),
    ("1.0.0", "99.0.0", "99.0.0", "1.0"),
    ("2.0.0", "2.0.0", "2.0.0", None),
    ("2.0.0", "1.0.0", "2.0.0", None),
], ids=["not installed", "older installed", "same installed", "newer installed"])
def test_our_package_comes_only_from_the_wheel_server_and_never_goes_back(
        tmp_path, monkeypatch, venv_python, hostile_index, temp_folder, before, offered, after, dependency_after):
    # The index's higher version is never looked at. An installed version that is the same or
    # newer stays as it is, files and all; a version installed now brings its dependency (here from
    # the wheel server, which lists it), which the version installed beforehand does not need.
    if before:
        install_beforehand(venv_python, tmp_path / "before", before)
    with FolderServer(tmp_path / "wheels") as wheels:
        build_wheel(wheels.folder, "orvelo_cli", offered, requires=["orvelo_probe_dep"])
        build_wheel(wheels.folder, "orvelo_probe_dep", "1.0")
        monkeypatch.setattr(sys, "executable", str(venv_python))
        con, buf = console()
        hd._self_upgrade(wheels.url, con)
    assert installed(venv_python, "orvelo_cli") == after
    assert probe_module(venv_python).read_text(encoding="utf-8").endswith(KEPT_MARK) == (after == before)
    assert installed(venv_python, "orvelo_probe_dep") == dependency_after
    assert asked_for_our_package(hostile_index) == []
    assert buf.getvalue().splitlines() == [
        f"Upgrading orvelo_cli from {wheels.url}", "Upgrade complete.", "Restart the CLI to use the newest version."]
    assert list(temp_folder.iterdir()) == []


def test_a_dependency_found_nowhere_fails_the_upgrade_without_asking_the_index_for_our_package(
        tmp_path, monkeypatch, venv_python, hostile_index, temp_folder):
    # Unable to install the fetched version's dependency, the installer must not go looking for
    # another version of our package (the index offers one that needs nothing).
    install_beforehand(venv_python, tmp_path / "before", "1.0.0")
    with FolderServer(tmp_path / "wheels") as wheels:
        build_wheel(wheels.folder, "orvelo_cli", "99.0.0", requires=["orvelo_probe_dep_found_nowhere"])
        monkeypatch.setattr(sys, "executable", str(venv_python))
        con, buf = console()
        with pytest.raises(RuntimeError) as info:
            hd._self_upgrade(wheels.url, con)
    assert "orvelo_probe_dep_found_nowhere" in str(info.value)
    assert installed(venv_python, "orvelo_cli") == "1.0.0"
    assert probe_module(venv_python).read_text(encoding="utf-8").endswith(KEPT_MARK)
    assert asked_for_our_package(hostile_index) == []
    assert buf.getvalue().splitlines() == [f"Upgrading orvelo_cli from {wheels.url}"]
    assert list(temp_folder.iterdir()) == []


@pytest.fixture(params=["unreachable", "without orvelo_cli"])
def useless_wheel_server(request, tmp_path):
    """The URL of a wheel server that cannot give our package: a closed port, or one listing only
    another package."""
    if request.param == "unreachable":
        yield "http://127.0.0.1:9/"
        return
    with FolderServer(tmp_path / "wheels") as wheels:
        build_wheel(wheels.folder, "orvelo_probe_dep", "1.0")
        yield wheels.url


def test_a_wheel_server_that_cannot_give_our_package_fails_the_upgrade(
        monkeypatch, venv_python, hostile_index, temp_folder, useless_wheel_server):
    monkeypatch.setattr(sys, "executable", str(venv_python))
    con, buf = console()
    with pytest.raises(RuntimeError) as info:
        hd._self_upgrade(useless_wheel_server, con)
    assert "orvelo_cli" in str(info.value)
    assert installed(venv_python, "orvelo_cli") is None
    assert asked_for_our_package(hostile_index) == []
    assert buf.getvalue().splitlines() == [f"Upgrading orvelo_cli from {useless_wheel_server}"]
    assert list(temp_folder.iterdir()) == []


def test_start_up_upgrade_from_an_unreachable_wheel_server_exits_1(tmp_path, venv_python, hostile_index):
    from kit.fixtures_cli import run_orvelo
    entry = tmp_path / "orvelo"
    entry.write_text("import sys\nfrom cli.helm_desk import main\nsys.exit(main())\n")
    result = run_orvelo([str(venv_python), str(entry)], "--upgrade", "--token", "tok", "--user-id", "u1",
                        "--wheel-server-url", "http://127.0.0.1:9/", timeout=120)
    assert result.returncode == 1, result
    assert "Upgrade failed." in result.stdout
    assert "Upgrade complete." not in result.stdout and "Traceback" not in result.stderr
    assert installed(venv_python, "orvelo_cli") is None


# -- the console lines and failure texts, with a stand-in interpreter -------------------------

STEPS = ["download", "compare", "install"]


@pytest.fixture
def installer(tmp_path, monkeypatch):
    """Makes sys.executable a stand-in: installer(download=(status, stdout, stderr), compare=...,
    install=...), the outcomes of the installer's runs in the order of STEPS -> file of the recorded
    argument lists, one JSON line per run. A download that succeeds leaves one file in its --dest
    folder (made if missing); a dry run that succeeds reports that file as newer than the installed one."""
    def make(download=(0, "", ""), compare=(0, "", ""), install=(0, "", "")):
        record = tmp_path / "argv.jsonl"
        script = tmp_path / "python-stand-in"
        script.write_text(textwrap.dedent(f"""\
            #!{sys.executable}
            import json, os, sys
            argv = sys.argv[1:]
            with open({str(record)!r}, "a") as f:
                f.write(json.dumps(argv) + "\\n")
            with open({str(record)!r}) as f:
                run = len(f.read().splitlines()) - 1
            status, out, err = {[download, compare, install]!r}[run]
            if argv[2] == "download" and status == 0:
                dest = argv[argv.index("--dest") + 1]
                os.makedirs(dest, exist_ok=True)
                open(os.path.join(dest, "orvelo_cli-9-py3-none-any.whl"), "w").close()
            if "--report" in argv and status == 0:
                with open(argv[argv.index("--report") + 1], "w") as f:
                    json.dump({{"version": "1", "install": [{{"metadata": {{"name": "orvelo_cli"}}}}]}}, f)
            sys.stdout.write(out)
            sys.stderr.write(err)
            sys.exit(status)
            """))
        script.chmod(0o755)
        monkeypatch.setattr(sys, "executable", str(script))
        return record
    return make


def runs(record):
    return [json.loads(line) for line in record.read_text().splitlines()]


@pytest.mark.parametrize("step", STEPS)
@pytest.mark.parametrize("stdout,stderr,message", [
    ("out text", "  ERROR: no matching distribution \n", "ERROR: no matching distribution"),
    ("  only stdout says why\n", "   \n", "only stdout says why"),
    ("", "", "pip install failed"),
    (" \t", "\n", "pip install failed"),
])
def test_failed_upgrade(installer, temp_folder, step, stdout, stderr, message):
    record = installer(**{step: (1, stdout, stderr)})
    con, buf = console()
    url = "http://127.0.0.1:11113/a b;[x]"
    with pytest.raises(RuntimeError) as info:
        hd._self_upgrade(url, con)
    assert type(info.value) is RuntimeError and str(info.value) == message
    assert buf.getvalue().splitlines() == [f"Upgrading orvelo_cli from {url}"]  # as typed, never read as markup
    assert len(runs(record)) == STEPS.index(step) + 1  # nothing runs after a failed step
    assert list(temp_folder.iterdir()) == []


def test_installer_that_cannot_start(monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "executable", str(tmp_path / "missing-python"))
    con, _ = console()
    with pytest.raises(FileNotFoundError):
        hd._self_upgrade("http://127.0.0.1:11113", con)
