"""The command line: the installed `orvelo` command (help, version, usage errors) and parse_args."""
import argparse
import os
import pathlib
import subprocess
import sys
import tomllib

import pytest

from cli import helm_desk as hd
from kit.site_patch import site_patch_env

VERSION_LINE = "orvelo cli-v20260427125135-500-3d138ab"


def test_version(orvelo):
    for flag in ("-v", "--version"):
        result = orvelo(flag)
        assert (result.returncode, result.stdout, result.stderr) == (0, VERSION_LINE + "\n", ""), result


def test_help_lists_commands_and_options(orvelo):
    result = orvelo("--help")
    assert result.returncode == 0, result
    assert "Orvelo Relay CLI for websocket streaming messages." in result.stdout
    for text in ("login", "Log in via browser OAuth flow.", "Start an agent session (default).",
                 "--idle-finish-seconds", "--wheel-server-url", "-v, --version"):
        assert text in result.stdout
    run_help = orvelo("run", "-h")
    assert run_help.returncode == 0 and "--upgrade" in run_help.stdout


@pytest.mark.parametrize("args,message", [
    (["--timeout", "abc"], "--timeout"),
    (["--idle-finish-seconds", "x"], "--idle-finish-seconds"),
    (["status"], "invalid choice"),
    (["run", "-v"], "unrecognized arguments"),
    (["logout", "--url", "x"], "unrecognized arguments"),
    (["login", "--debug"], "unrecognized arguments"),
    (["--attach", "a"], "ambiguous option"),
    (["--url"], "expected one argument"),
    # Bytes that are not UTF-8 (lone surrogates once decoded) can be sent to no service.
    (["--token", "t\udcff", "--query", "hi"], "argument --token: the value is not valid UTF-8 text"),
    (["run", "--query", "q\udcfe"], "argument --query: the value is not valid UTF-8 text"),
    (["--config", "{a:\udcff}"], "argument --config: the value is not valid UTF-8 text"),
])
def test_usage_errors_exit_2_before_any_output(orvelo, args, message):
    result = orvelo(*args)
    assert result.returncode == 2, result
    assert result.stdout == ""
    assert result.stderr.startswith("usage: orvelo")
    assert message in result.stderr


def test_no_arguments_gives_the_run_defaults():
    args = hd.parse_args([])
    assert args.command == "run"
    assert args.timeout == 1000000 and args.attachment is None
    text_fields = ("url", "token", "user_id", "thread_id", "language", "config", "system_prompt", "query",
                   "scenario", "file_api_url", "attachments", "default_freeform_answer",
                   "idle_finish_seconds", "wheel_server_url")
    assert all(getattr(args, f) is None for f in text_fields)
    switches = ("debug", "hide_session_details", "non_interactive", "plain_output", "prompt_shell", "upgrade")
    assert all(getattr(args, f) is False for f in switches)


@pytest.mark.parametrize("argv,expected", [
    (["--query", "hi"], {"command": "run", "query": "hi"}),
    (["run", "--query", "hi"], {"command": "run", "query": "hi"}),
    (["--query", "hi", "run"], {"command": "run", "query": None}),
    (["--timeout", "30", "--query", "hi"], {"timeout": 30, "query": "hi"}),
    (["--timeout", "30", "run", "--query", "hi"], {"timeout": 1000000, "query": "hi"}),
    (["--time", "7"], {"timeout": 7}),
    (["--timeout", "-5"], {"timeout": -5}),
    (["--idle-finish-seconds", "2.5"], {"idle_finish_seconds": 2.5}),
    (["--attachment", "a", "--attachment", "b"], {"attachment": ["a", "b"]}),
    (["--attachment", "a", "run", "--attachment", "b"], {"attachment": ["b"]}),
    (["--attachments", "a,b"], {"attachments": "a,b"}),
    (["--attachment", "f\udcff.txt"], {"attachment": ["f\udcff.txt"]}),  # any bytes make a file name
    (["--query", "h\u00e9 \U0001f600"], {"query": "h\u00e9 \U0001f600"}),
    (["--debug", "login"], {"command": "login", "debug": True}),
    (["login"], {"command": "login", "debug": False}),
    (["logout"], {"command": "logout"}),
    (["--config", "{a:1}", "--upgrade"], {"config": "{a:1}", "upgrade": True}),
])
def test_parse_args(argv, expected):
    args = hd.parse_args(argv)
    for field, value in expected.items():
        assert getattr(args, field) == value, field


def test_parse_args_reads_the_process_command_line(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["orvelo", "--language", "ja"])
    assert hd.parse_args().language == "ja"


def test_version_text_needs_no_package_metadata(orvelo, tmp_path):
    # The version is compiled in: a host whose package-metadata machinery cannot even be imported
    # still prints the same line, and the build carries the project's own version.
    env = site_patch_env(tmp_path / "site", "import sys\nsys.modules['importlib.metadata'] = None\n")
    result = orvelo("--version", env=env)
    assert (result.returncode, result.stdout, result.stderr) == (0, VERSION_LINE + "\n", ""), result
    project = tomllib.loads((pathlib.Path(__file__).parent.parent / "pyproject.toml").read_text("utf-8"))
    assert hd.__version__ == project["project"]["version"]


def test_add_run_arguments_declares_the_run_options():
    parser = argparse.ArgumentParser()
    hd._add_run_arguments(parser)
    flags = [a.option_strings for a in parser._actions if a.dest != "help"]
    assert len(flags) == 22 and all(len(f) == 1 and f[0].startswith("--") for f in flags)
    assert flags[0] == ["--url"] and flags[-1] == ["--upgrade"]


def test_main_swallows_a_keyboard_interrupt_from_the_session(monkeypatch):
    seen = []

    async def interrupted_run(args):
        seen.append(args)
        raise KeyboardInterrupt

    monkeypatch.setattr(hd, "run_cli", interrupted_run, raising=False)
    monkeypatch.setattr(hd, "_initialize_console_runtime", lambda: None)
    monkeypatch.setattr(sys, "argv", ["orvelo", "--query", "hi"])
    assert hd.main() is None
    assert seen[0].query == "hi" and seen[0].command == "run"


def test_main_swallows_a_keyboard_interrupt_while_loading_dotenv(package_site):
    package_site.write_dotenv("HELM_DESK_URL=ws://x\n")
    site_patch_env(package_site.site, "import dotenv.main\n"
                                      "def parse(*args, **kwargs):\n"
                                      "    raise KeyboardInterrupt\n"
                                      "dotenv.main.DotEnv.parse = parse\n")
    seen = package_site.settings_seen(["HELM_DESK_URL"])
    assert (seen.returncode, seen.values, seen.stderr) == (0, None, ""), seen  # the session never started


def test_main_loads_the_package_dotenv_before_the_session(package_site):
    package_site.write_dotenv("HELM_DESK_URL=ws://from-dotenv\nORVELO_AUTH_TOKEN=file\n")
    seen = package_site.settings_seen(["HELM_DESK_URL", "ORVELO_AUTH_TOKEN"],
                                      env={"ORVELO_AUTH_TOKEN": "already-set", "HELM_DESK_URL": None})
    assert seen.values == {"HELM_DESK_URL": "ws://from-dotenv", "ORVELO_AUTH_TOKEN": "already-set"}, seen


def test_importing_runs_no_command():
    code = ("import sys, io; sys.stdout = io.StringIO(); import cli.helm_desk as hd; "
            "out = sys.stdout.getvalue(); sys.stdout = sys.__stdout__; print(repr(out), "
            "hd._WINDOWS_UTF8_STREAMS_CONFIGURED, hd._WINDOWS_VT_ENABLED)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "'' False False\n"


@pytest.mark.parametrize("module, missing", [
    ("cli.helm_desk", "upload_gate"), ("cli.helm_desk", "renderer"), ("cli.helm_desk", "oauth"),
    ("cli.helm_desk", "thread_shelf"), ("cli.helm_desk", "wire_link"),
    ("cli.renderer", "output_drops"), ("cli.helm_desk", "output_drops"),
])
def test_a_missing_sibling_fails_the_load_with_an_import_error_naming_it(tmp_path, module, missing):
    """The package as installed, less one module file: the import error itself names that module."""
    import shutil

    import cli

    package = tmp_path / "cli"
    shutil.copytree(os.path.dirname(cli.__file__), package,
                    ignore=shutil.ignore_patterns(missing, missing + ".*", "__pycache__"))
    code = (f"import sys, io; sys.stdout = io.StringIO()\n"
            f"try:\n    import {module}\nexcept ImportError as e:\n"
            f"    out = sys.stdout.getvalue(); sys.stdout = sys.__stdout__\n"
            f"    print(type(e).__name__, e.name, repr(out), e, sep='|')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"ModuleNotFoundError|cli.{missing}|''|No module named 'cli.{missing}'\n"


# Makes the import of one module fail with KeyboardInterrupt, as a Ctrl+C landing there would;
# optionally while a class is made, where the host may wrap it (3.11: a RuntimeError from it).
_INTERRUPTED_IMPORT = """
import sys

class Interrupting:
    def __set_name__(self, owner, name):
        raise KeyboardInterrupt

class InterruptedImport:
    def find_spec(self, name, path=None, target=None):
        if name != {name!r}:
            return None
        sys.meta_path.remove(self)
        if {in_class!r}:
            type("Owner", (), {{"field": Interrupting()}})
        raise KeyboardInterrupt

sys.meta_path.insert(0, InterruptedImport())
"""


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
@pytest.mark.parametrize("interrupted, in_class, status", [
    ("dotenv", False, -2),            # the program loading its packages
    ("dotenv", True, -2),             # ... as a class of theirs is made
    ("cli.output_drops", False, -2),  # a module the program loads, loading its own sibling
    ("argparse", False, -2),          # reading the command line
    ("asyncio", False, 0),            # the session's start: the run ends quietly
])
def test_ctrl_c_before_the_session_runs_ends_the_program_unreported(orvelo, tmp_path, interrupted, in_class, status):
    # Before the session takes Ctrl+C over, the program ends as an interrupted one (by SIGINT, the
    # host's way), with nothing on its streams: no traceback, no coroutine left unawaited.
    env = site_patch_env(tmp_path / "site", _INTERRUPTED_IMPORT.format(name=interrupted, in_class=in_class))
    result = orvelo("--query", "hi", "--url", "ws://127.0.0.1:9/v3", "--token", "t", "--user-id", "u", env=env)
    assert (result.returncode, result.stdout, result.stderr) == (status, "", ""), result


@pytest.mark.parametrize("in_class", [False, True])
def test_ctrl_c_while_a_module_loads_reaches_the_importer_as_itself(tmp_path, in_class):
    # An importer that takes the interrupt goes on; an error it leaves uncaught is shown as ever.
    code = ("try:\n    import cli.helm_desk\nexcept KeyboardInterrupt as e:\n"
            "    print(type(e).__name__, e.__cause__, e.__context__)\nraise ValueError('shown')\n")
    patch = _INTERRUPTED_IMPORT.format(name="cli.output_drops", in_class=in_class)
    env = {**os.environ, **site_patch_env(tmp_path / "site", patch)}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert (done.returncode, done.stdout) == (1, "KeyboardInterrupt None None\n"), done
    assert done.stderr.startswith("Traceback") and done.stderr.endswith("ValueError: shown\n"), done.stderr


def test_message_type_sets():
    assert hd.TERMINAL_MESSAGE_TYPES == {"complete", "terminated", "_connection_error"}
    assert hd.METADATA_ONLY_MESSAGE_TYPES == {"metadata", "config", "topic_message"}
    assert hd.ASK_MESSAGE_TYPES == {"ask_message", "ask_user_input", "askuserinput"}
    assert hd.COLLECTION_PLAN_MESSAGE_TYPES == {"collection_plan", "collect_plan", "collect-plan"}
    assert "heartbeat" in hd.PROGRESS_MESSAGE_TYPES and "Heartbeat" not in hd.PROGRESS_MESSAGE_TYPES
    assert len(hd.PROGRESS_MESSAGE_TYPES) == 9
    assert (hd.PROMPT_SHELL_REPLAY_IDLE_SECONDS, hd.PROMPT_SHELL_REPLAY_HARD_IDLE_SECONDS) == (0.75, 3.0)
    assert hd.DEFAULT_WHEEL_SERVER_URL.startswith("http://") and ":11113" in hd.DEFAULT_WHEEL_SERVER_URL
    assert (hd.PACKAGE_NAME, hd.DEFAULT_SCENARIO, hd.DEFAULT_THREAD_SOURCE, hd.OPENCLAW_THREAD_SOURCE,
            hd.DEFAULT_FREEFORM_ANSWER) == ("orvelo_cli", "general", "orvelo-cli", "openclaw", "later")


@pytest.mark.parametrize("args,summary,hint", [
    (["--config", "[1,2]"], "Invalid --config JSON.", "Pass a JSON object instead of an array, string, or number."),
    (["--config", "{a:1, b}"], "Invalid --config JSON.", "Pass a valid JSON object, for example --config"),
    (["--user-id", "u-1"], "Missing auth token.", "Pass --token, set ORVELO_AUTH_TOKEN"),
    (["--token", "unknown-token"], "The provided token is invalid or expired.",
     "Token refresh failed. Run `orvelo login` and complete browser authorization."),
])
def test_start_up_failures_end_with_summary_hint_and_status_1(orvelo, user_service_env, args, summary, hint):
    result = orvelo(*args, "--query", "hi", "--url", "ws://127.0.0.1:9/v3", timeout=30)
    assert result.returncode == 1, result
    assert summary in result.stdout and hint in result.stdout
    assert "Traceback" not in result.stdout + result.stderr


def test_debug_frames_mask_a_configured_token_object(orvelo, user_service_env, start_agent):
    import json
    import time
    from kit.scripted_agent import complete, metadata, replies

    old_access, refresh = user_service_env.issue_tokens("u1")
    agent = start_agent([[metadata(), replies(complete())]])
    config = {"defaultToken": {"accessToken": old_access, "refreshToken": refresh, "expiresIn": 60,
                               "saved_at": time.time() - 7200}}
    result = orvelo("--debug", "--query", "hi", "--url", agent.url, "--config", json.dumps(config),
                    timeout=30)
    assert result.returncode == 0, result
    assert "[DEBUG][SEND]" in result.stdout
    for secret in (old_access, refresh):
        assert secret not in result.stdout


def test_the_package_dotenv_configures_a_run(orvelo, user_service_env, start_agent, package_site):
    from kit.scripted_agent import complete, metadata, replies

    token, _ = user_service_env.issue_tokens("u-env")
    agent = start_agent([[metadata(), replies(complete())]])
    package_site.write_dotenv(f"HELM_DESK_URL={agent.url}\nORVELO_AUTH_TOKEN={token}\nHELM_DESK_LANGUAGE=fr\n")
    result = orvelo("--query", "hi", env={"HELM_DESK_LANGUAGE": "de", "HELM_DESK_URL": None}, timeout=30)
    assert result.returncode == 0, result
    query = agent.frames_of("query")[0]
    assert query["user_id"] == "u-env" and query["config"]["user_token"] == token
    assert agent.connections[0].params["User_language"] == "de"  # a set variable wins over the file
