"""The `.env` file: found from the working folder upwards, used only when it is the user's own regular
file that no one else may write, read once up to its size limit, and of it only the program's own
settings reach the process; everything else stays as the user started it."""
import os
import subprocess
import sys
import urllib.request

import pytest

from kit.child_process import running
from kit.fixtures_cli import orvelo_command
from kit.scripted_agent import complete, metadata, replies, send

from cli import helm_desk as hd

OTHER_UID = 12345
ANSWER = {"type": "agent_message", "message": "Spend peaked on Tuesday."}
posix_only = pytest.mark.skipif(os.name == "nt", reason="owners, modes and FIFOs are POSIX")


@pytest.fixture
def answering_run(orvelo, user_service_env, start_agent):
    """A one-shot run against a live agent with a valid token; returns (result, agent)."""
    token, _ = user_service_env.issue_tokens("u-env")

    def go(*extra, **kwargs):
        agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
        result = orvelo("--query", "hi", "--url", agent.url, "--token", token, "--timeout", "20", *extra,
                        timeout=60, **kwargs)
        return result, agent
    return go


def test_a_dotenv_above_the_working_folder_configures_the_run_and_debug_names_it(answering_run, tmp_path):
    # The nearest file wins; a folder named .env (a virtual environment) is passed over.
    sub = tmp_path / "work" / "sub"
    (sub / ".env").mkdir(parents=True)
    dotenv = tmp_path / ".env"
    dotenv.write_text("HELM_DESK_LANGUAGE=fr\n")
    dotenv.chmod(0o644)
    result, agent = answering_run("--debug", cwd=sub)
    assert result.returncode == 0, result
    assert agent.connections[0].params["User_language"] == "fr"
    assert result.lines.count(f"debug: .env file used: {dotenv}") == 1  # read once, though asked twice
    assert result.stderr == "", result


def hostile(path, kind):
    """Makes `path` a .env that is not the user's to trust; returns why it is skipped."""
    if kind == "fifo":
        os.mkfifo(path)
        return "not a regular file"
    if kind == "device":
        path.symlink_to(os.devnull)
        return "not a regular file"
    path.write_text("HELM_DESK_LANGUAGE=fr\n")
    if kind == "other-owner":
        path.chmod(0o644)
        os.chown(path, OTHER_UID, -1)
        return f"owned by another user (uid {OTHER_UID})"
    path.chmod({"group-writable": 0o664, "other-writable": 0o646}[kind])
    return f"writable by group or others (mode {path.stat().st_mode & 0o7777:04o})"


@posix_only
@pytest.mark.parametrize("kind", ["other-owner", "group-writable", "other-writable", "fifo", "device"])
def test_a_dotenv_another_user_could_write_is_skipped_with_one_line(answering_run, tmp_path, kind):
    dotenv = tmp_path / ".env"  # one folder above the working folder, as in a shared folder
    why = hostile(dotenv, kind)
    result, agent = answering_run()
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout
    assert "User_language" not in agent.connections[0].params
    assert result.stderr == f"orvelo: skipped .env file: {dotenv}: {why}\n", result


@pytest.mark.parametrize("command", [("--query", "hi", "--token", "t"), ("login",)], ids=["run", "login"])
@pytest.mark.parametrize("content, why", [
    pytest.param(b"# settings\n" * (256 * 1024 // 11 + 1), "larger than 256 KiB, the most a .env file may hold",
                 id="oversize"),
    pytest.param(b"HELM_DESK_LANGUAGE=f\0r\n", "it holds a NUL byte, so it is no text", id="nul-byte"),
    pytest.param(b"HELM_DESK_URL=\xff\xfe\n",
                 "'utf-8' codec can't decode byte 0xff in position 14: invalid start byte", id="not-utf-8"),
])
def test_a_dotenv_that_cannot_be_read_as_settings_ends_the_run_naming_it(orvelo, tmp_path, command, content, why):
    dotenv = tmp_path / "work" / ".env"
    dotenv.write_bytes(content)
    result = orvelo(*command, timeout=30)
    prefix = "orvelo login" if command == ("login",) else "orvelo"
    assert (result.returncode, result.stdout) == (1, ""), result
    assert result.stderr == f"{prefix}: cannot load {dotenv}: {why}\n", result


@pytest.mark.parametrize("command", [("--query", "hi", "--token", "t"), ("login",)], ids=["run", "login"])
def test_the_line_that_ends_the_run_shows_no_control_characters_of_the_path(orvelo, tmp_path, command):
    # A folder above the working folder (a shared one) named to retitle the terminal and ring it.
    folder = tmp_path / "shared\x1b]0;pwned\x07\x1b[2J"
    work = folder / "work"
    work.mkdir(parents=True)
    (folder / ".env").write_bytes(b"HELM_DESK_LANGUAGE=f\0r\n")
    result = orvelo(*command, cwd=work, timeout=30)
    assert (result.returncode, result.stdout) == (1, ""), result
    assert result.stderr.endswith("/.env: it holds a NUL byte, so it is no text\n"), result
    assert result.stderr.count("\n") == 1
    assert not any(ch in result.stderr for ch in "\x1b\x07\x9b"), result


# Variables that steer the process rather than the program: a .env never sets them.
PROCESS_VARIABLES = {
    "http_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9", "ALL_PROXY": "http://127.0.0.1:9",
    "SSL_CERT_FILE": "/tmp/planted.pem", "REQUESTS_CA_BUNDLE": "/tmp/planted.pem", "BROWSER": "/tmp/planted",
    "PIP_INDEX_URL": "http://127.0.0.1:9/simple", "PIP_EXTRA_INDEX_URL": "http://127.0.0.1:9/simple",
    "PYTHONPATH": "/tmp/planted", "HOME": "/tmp/planted", "LD_PRELOAD": "/tmp/planted.so",
}
PROGRAM_SETTINGS = {"HELM_DESK_LANGUAGE": "fr", "ORVELO_ENABLE_PROMPT_SHELL": "0",
                    "USER_API_ROOT": "http://127.0.0.1:9/user/"}


def test_only_the_program_settings_of_a_dotenv_reach_the_environment(monkeypatch, tmp_path):
    names = {**PROCESS_VARIABLES, **PROGRAM_SETTINGS}
    (tmp_path / "work" / ".env").write_text(
        "".join(f"{name}={value}\n" for name, value in names.items()) + "HELM_DESK_SCENARIO=${HOME}/x\n")
    for name in [*names, "HELM_DESK_SCENARIO"]:
        monkeypatch.setenv(name, "placeholder")
        monkeypatch.delenv(name)  # restored (removed) after the test, whatever the file set
    seen = {}

    async def run_cli(args):
        seen.update((name, os.environ.get(name)) for name in [*names, "HELM_DESK_SCENARIO"])

    monkeypatch.setattr(hd, "run_cli", run_cli, raising=False)
    monkeypatch.setattr(hd, "_initialize_console_runtime", lambda: None)
    monkeypatch.setattr(sys, "argv", ["orvelo"])
    hd.main()
    assert {name: seen[name] for name in PROCESS_VARIABLES} == dict.fromkeys(PROCESS_VARIABLES)
    assert {name: seen[name] for name in PROGRAM_SETTINGS} == PROGRAM_SETTINGS
    # An expansion still sees the file's own names, though HOME is not set from it.
    assert seen["HELM_DESK_SCENARIO"] == "/tmp/planted/x"


@posix_only
def test_a_browser_named_in_a_dotenv_never_runs(user_service_env, tmp_path):
    # The user has no BROWSER and no browser is installed (PATH holds only the host): the login URL
    # is shown and the user opens it; the program named by the file is not started.
    planted = tmp_path / "planted-browser"
    marker = tmp_path / "planted-ran"
    planted.write_text(f"#!/bin/sh\necho ran > '{marker}'\n")  # a shell built-in: PATH is bare
    planted.chmod(0o755)
    (tmp_path / "work" / ".env").write_text(f"BROWSER={planted}\n")
    env = {name: value for name, value in os.environ.items()
           if name not in ("BROWSER", "DISPLAY", "WAYLAND_DISPLAY")}
    env["PATH"] = os.path.dirname(sys.executable)
    with running([*orvelo_command(tmp_path), "login"], stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env) as login:
        for line in login.stdout:
            if line.startswith(user_service_env.frontend_url):
                with urllib.request.urlopen(line.strip(), timeout=10) as reply:  # the user opens the page
                    reply.read()
                break
        out, err = login.communicate(timeout=60)
    assert login.returncode == 0, err
    assert "Login successful!" in out
    assert not marker.exists()
