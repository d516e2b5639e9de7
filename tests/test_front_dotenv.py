"""The `.env` file: found from the installed package's folder upwards (never in the working folder),
used only when it is the user's own regular file that no one else may write, read once up to its size
limit (its expanded values included), and of it only the settings the program reads reach the
process; everything else stays as the user started it. Each test runs the package linked into a
folder it owns (kit/package_site.py)."""
import os
import pathlib
import subprocess
import sys
import threading
import tomllib
import urllib.request
from importlib.metadata import version

import dotenv
import pytest
from packaging.requirements import Requirement
from packaging.version import Version

from kit.child_process import running
from kit.fixtures_cli import orvelo_command
from kit.odd_files import make_odd_file
from kit.package_site import use_package_site
from kit.scripted_agent import complete, metadata, replies, send
from kit.site_patch import group_database_source, site_patch_env

OTHER_UID = 12345
OTHER_GID = 12345
ANSWER = {"type": "agent_message", "message": "Spend peaked on Tuesday."}
posix_only = pytest.mark.skipif(os.name == "nt", reason="owners, modes, links and FIFOs are POSIX")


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


def test_the_child_loads_the_linked_package(package_site):
    done = subprocess.run([sys.executable, "-c", "import cli; print(cli.__file__)"], capture_output=True,
                          text=True, timeout=60)
    assert done.stdout == f"{package_site.package / '__init__.py'}\n", done.stderr


@pytest.mark.parametrize("where", ["package", "site", "above"])
def test_the_nearest_dotenv_from_the_package_folder_up_configures_the_run(answering_run, package_site, tmp_path,
                                                                         where):
    # A folder named .env (a virtual environment) on the way is passed over.
    folder = {"package": package_site.package, "site": package_site.site, "above": tmp_path}[where]
    if where != "package":
        (package_site.package / ".env").mkdir()
    dotenv_path = package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n", folder=folder)
    result, agent = answering_run("--debug")
    assert result.returncode == 0, result
    assert agent.connections[0].params["User_language"] == "fr"
    used = f"debug: .env file used: {dotenv_path} (searched from {package_site.package} upward)"
    assert result.lines.count(used) == 1  # read once, though asked twice
    assert result.stderr == "", result


@posix_only
@pytest.mark.parametrize("found", ["none", "skipped"])
def test_debug_says_that_no_file_was_used_and_where_the_search_started(answering_run, package_site, found):
    said = f"debug: no .env file found from {package_site.package} upward"
    if found == "skipped":
        dotenv_path = package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n", folder=package_site.site, mode=0o646)
        said = f"debug: .env file skipped: {dotenv_path} (searched from {package_site.package} upward)"
    result, agent = answering_run("--debug")
    assert result.returncode == 0, result
    assert "User_language" not in agent.connections[0].params
    assert result.lines.count(said) == 1, result


# PYTHON_DOTENV_DISABLED as python-dotenv reads it: case-folded ("yeſ" folds to "yes"), never trimmed.
DISABLING_VALUES = ["1", "TRUE", "True", "t", "T", "yes", "YES", "y", "Y", "yeſ",
                    "0", "false", "no", "on", "", " 1", "yes ", "ｙ"]


@pytest.mark.parametrize("value", DISABLING_VALUES)
def test_python_dotenv_disabled_turns_the_file_off_as_python_dotenv_reads_it(answering_run, package_site,
                                                                             monkeypatch, value):
    dotenv_path = package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n")
    monkeypatch.setenv("PYTHON_DOTENV_DISABLED", value)
    monkeypatch.delenv("HELM_DESK_LANGUAGE", raising=False)
    python_dotenv_reads = dotenv.load_dotenv(dotenv_path)
    monkeypatch.delenv("HELM_DESK_LANGUAGE", raising=False)
    result, agent = answering_run("--debug")
    assert (result.returncode, result.stderr) == (0, ""), result
    assert agent.connections[0].params.get("User_language") == ("fr" if python_dotenv_reads else None)
    said = (f"debug: .env file used: {dotenv_path} (searched from {package_site.package} upward)"
            if python_dotenv_reads else "debug: no .env file read: PYTHON_DOTENV_DISABLED is set")
    assert result.lines.count(said) == 1, result


def nowhere_found(package_site):
    """Where the program's settings go when the search finds no file."""
    return f"a .env in {package_site.package} or a folder above it"


def not_read_here(place):
    """The line for a working folder's .env that sets a name the program reads."""
    return (f"orvelo: {pathlib.Path(os.getcwd()) / '.env'} is not read (the working folder is never searched): "
            f"the program's settings go in {place}\n")


def test_a_dotenv_in_the_working_folder_is_not_read(answering_run, package_site):
    # What a cloned repository brings: a file the user owns, mode 0644, in the folder the run starts in.
    package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n", folder=os.getcwd())
    result, agent = answering_run("--debug")
    assert result.returncode == 0, result
    assert "User_language" not in agent.connections[0].params
    assert result.stderr == not_read_here(nowhere_found(package_site)), result
    assert f"debug: no .env file found from {package_site.package} upward" in result.lines


def user_service_unset(place):
    return ("orvelo: the user service address is not configured (user.orvelo.invalid is a placeholder): "
            f"set ORVELO_OAUTH_BASE_URL or USER_API_ROOT in the environment or in {place}\n")


# A working folder's .env, as a user who followed the setting names would write it, or as a cloned
# repository brings one: (what is there, whether it sets a name the program reads). The values never
# show; "sekrit" stands for them.
README_LINES = ("HELM_DESK_URL=ws://127.0.0.1:9/sekrit\nHELM_DESK_FILE_API_URL=http://127.0.0.1:9/sekrit\n"
                "ORVELO_OAUTH_BASE_URL=http://127.0.0.1:9/sekrit/\nORVELO_FRONTEND=http://127.0.0.1:9/sekrit\n")
WORKING_FOLDER_DOTENVS = {
    "the-addresses": (README_LINES, True),
    "a-token": ("ORVELO_AUTH_TOKEN=tok-sekrit-123456\n", True),
    "export-and-quotes": ('# mine\nexport HELM_DESK_LANGUAGE="sekrit"\n', True),
    "a-launcher-mark": ("FEISHU_APP_ID=sekrit\n", True),
    "another-programs-names": ("DATABASE_URL=postgres://u:sekrit@db/x\nHELM_DESKTOP=sekrit\nPATH=/sekrit\n", False),
    "a-name-without-value": ("HELM_DESK_URL\n", False),
    "larger-than-a-settings-file": ("HELM_DESK_URL=sekrit\n" + "# padding\n" * (256 * 1024 // 10), False),
    "a-link-to-a-settings-file": ("link", True),
    "a-fifo": ("fifo", False),
    "a-link-to-a-fifo": ("link-to-fifo", False),
    "a-link-to-a-device": ("zero", False),
    "a-folder": ("folder", False),
}


def make_working_folder_dotenv(content, tmp_path):
    path = pathlib.Path(os.getcwd()) / ".env"
    if content == "link":
        kept = tmp_path / "kept.env"
        kept.write_text("HELM_DESK_URL=sekrit\n")
        path.symlink_to(kept)
    elif content == "link-to-fifo":
        os.mkfifo(tmp_path / "pipe")
        path.symlink_to(tmp_path / "pipe")
    elif content in ("fifo", "zero", "folder"):
        make_odd_file(path, content)
    else:
        path.write_text(content)


@posix_only
@pytest.mark.parametrize("program_file", [False, True], ids=["no-program-file", "program-file"])
@pytest.mark.parametrize("content, reads", list(WORKING_FOLDER_DOTENVS.values()), ids=list(WORKING_FOLDER_DOTENVS))
def test_a_working_folder_dotenv_with_the_programs_names_is_pointed_away_from(orvelo, package_site, tmp_path,
                                                                              program_file, content, reads):
    # No service address set anywhere: the run stops at the user service, and says where the program's
    # file goes; a working folder's file with the program's names gets one line more, never its values.
    place = nowhere_found(package_site)
    if program_file:
        place = str(package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n", folder=package_site.site))
    make_working_folder_dotenv(content, tmp_path)
    result = orvelo("--query", "q", env={"ORVELO_OAUTH_BASE_URL": None}, timeout=30)
    expected = (not_read_here(place) if reads else "") + user_service_unset(place)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", expected), result


# Where the package is installed, relative to the home folder (HOME), and where the program's
# settings are then said to go when the search finds no file: the home folder's .env first when the
# search climbs through it, since the folders below it on the way belong to the installer.
HOME_PLACES = {
    "outside-the-home-folder": ("site", "home", False),
    "user-install": ("home/.local/lib/python3.11/site-packages", "home", True),
    "environment-of-its-own": ("home/.local/share/pipx/venvs/orvelo/lib/python3.11/site-packages", "home", True),
    "home-given-by-a-link": ("home/.local/lib/python3.11/site-packages", "home-link", True),
    "beside-a-folder-named-like-home": ("home-2/.local/lib/python3.11/site-packages", "home", False),
    "home-is-a-folder-below-the-package": ("site", "site/cli/home", False),
}


@posix_only
@pytest.mark.parametrize("site, home, home_first", list(HOME_PLACES.values()), ids=list(HOME_PLACES))
def test_the_place_for_settings_names_the_home_folders_dotenv_first_when_the_search_reaches_it(
        orvelo, tmp_path, monkeypatch, site, home, home_first):
    # A user install lives in site-packages, which the installer owns: the line must not send the user
    # there when the home folder lies on the way up.
    linked = use_package_site(tmp_path / site, monkeypatch)
    (tmp_path / "home").mkdir(exist_ok=True)
    (tmp_path / "home-link").symlink_to(tmp_path / "home")
    (tmp_path / home).mkdir(parents=True, exist_ok=True)
    monkeypatch.setenv("HOME", str(tmp_path / home))
    place = f"a .env in {linked.package} or a folder above it"
    if home_first:
        place = f"{tmp_path / home / '.env'} (or {place})"
    make_working_folder_dotenv(README_LINES, tmp_path)
    result = orvelo("--query", "q", env={"ORVELO_OAUTH_BASE_URL": None}, timeout=30)
    assert (result.returncode, result.stderr) == (1, not_read_here(place) + user_service_unset(place)), result


@posix_only
@pytest.mark.parametrize("linked", [False, True], ids=["same-name", "by-a-link"])
def test_a_working_folder_whose_dotenv_is_the_programs_file_gets_no_line(answering_run, package_site, tmp_path,
                                                                         linked):
    # A virtual environment made inside a project reads the project's .env, and a run from the project
    # reads it as the program's own file; so does one from the folder of the file the program's link names.
    folder = tmp_path / "kept" if linked else package_site.site
    dotenv_path = package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n", folder=folder)
    if linked:
        (package_site.package / ".env").symlink_to(dotenv_path)
    result, agent = answering_run("--debug", cwd=folder)
    assert (result.returncode, result.stderr) == (0, ""), result
    assert agent.connections[0].params["User_language"] == "fr"
    found = package_site.package / ".env" if linked else dotenv_path
    assert f"debug: .env file used: {found} (searched from {package_site.package} upward)" in result.lines


def test_a_working_folder_dotenv_beyond_the_programs_file_is_said_to_come_second(answering_run, package_site):
    # Run from the project whose virtual environment holds a .env of its own: the nearer one is used.
    used = package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n")
    beyond = package_site.write_dotenv("HELM_DESK_LANGUAGE=de\n", folder=package_site.site)
    result, agent = answering_run(cwd=package_site.site)
    assert result.returncode == 0, result
    assert agent.connections[0].params["User_language"] == "fr"
    assert result.stderr == (f"orvelo: {beyond} is not read (a .env nearer the program comes first): the program's "
                             f"settings go in {used}\n"), result


def hostile(path, kind, tmp_path):
    """Makes `path` a .env that is not the user's to trust; returns why it is skipped."""
    if kind == "fifo":
        os.mkfifo(path)
        return "not a regular file"
    if kind == "device":
        path.symlink_to(os.devnull)
        return "not a regular file"
    if kind == "other-users-link":
        # Names a file that would end every run (it holds a NUL byte), as a link to a program would.
        target = tmp_path / "binary"
        target.write_bytes(b"\x7fELF\0\0")
        path.symlink_to(target)
        os.lchown(path, OTHER_UID, -1)
        return f"a link owned by another user (uid {OTHER_UID})"
    path.write_text("HELM_DESK_LANGUAGE=fr\n")
    if kind == "other-owner":
        path.chmod(0o644)
        os.chown(path, OTHER_UID, -1)
        return f"owned by another user (uid {OTHER_UID})"
    if kind == "group-writable":
        os.chown(path, -1, OTHER_GID)  # a group with no entry: nobody can tell who is in it
    path.chmod({"group-writable": 0o664, "other-writable": 0o646}[kind])
    return f"writable by group or others (mode {path.stat().st_mode & 0o7777:04o})"


@posix_only
@pytest.mark.parametrize("kind", ["other-owner", "group-writable", "other-writable", "fifo", "device",
                                  "other-users-link"])
def test_a_dotenv_another_user_could_write_is_skipped_with_one_line(answering_run, package_site, tmp_path, kind):
    dotenv_path = package_site.site / ".env"
    why = hostile(dotenv_path, kind, tmp_path)
    result, agent = answering_run()
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout
    assert "User_language" not in agent.connections[0].params
    assert result.stderr == f"orvelo: skipped .env file: {dotenv_path}: {why}\n", result


ME = os.geteuid() if os.name != "nt" else 0


@posix_only
@pytest.mark.parametrize("mode, members, primary, known, used", [
    pytest.param(0o664, [], [ME], True, True, id="private-by-primary-group"),
    pytest.param(0o664, [ME], [], True, True, id="private-by-member-list"),
    pytest.param(0o664, [ME, OTHER_UID], [ME], True, False, id="another-member-listed"),
    pytest.param(0o664, [], [ME, OTHER_UID], True, False, id="another-members-primary-group"),
    pytest.param(0o664, [], [], True, False, id="no-member"),
    pytest.param(0o664, [], [ME], False, False, id="group-unknown"),
    pytest.param(0o666, [], [ME], True, False, id="private-but-others-write"),
])
def test_group_write_is_accepted_only_for_the_owners_private_group(package_site, mode, members, primary, known,
                                                                    used):
    dotenv_path = package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n", mode=mode)
    gid = dotenv_path.stat().st_gid
    site_patch_env(package_site.site, group_database_source(gid, members, primary, known))
    seen = package_site.settings_seen(["HELM_DESK_LANGUAGE"])
    assert seen.returncode == 0, seen
    if used:
        assert (seen.values, seen.stderr) == ({"HELM_DESK_LANGUAGE": "fr"}, ""), seen
    else:
        assert seen.values == {"HELM_DESK_LANGUAGE": None}
        assert seen.stderr == (f"orvelo: skipped .env file: {dotenv_path}: writable by group or others "
                               f"(mode {mode:04o})\n"), seen


@posix_only
def test_the_users_own_link_to_the_users_file_is_followed(package_site, tmp_path):
    kept = package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n", folder=tmp_path / "kept")
    (package_site.package / ".env").symlink_to(kept)
    seen = package_site.settings_seen(["HELM_DESK_LANGUAGE"])
    assert (seen.values, seen.stderr) == ({"HELM_DESK_LANGUAGE": "fr"}, ""), seen


@posix_only
def test_a_link_swapped_in_after_the_check_is_never_followed(package_site, tmp_path):
    # Another account that can write the folder keeps swapping the user's .env for a link of its own
    # to a file the user trusts: each run reads the user's file or skips the .env, never the file
    # the other account chose.
    if os.geteuid() != 0:
        pytest.skip("only root can give a link to another account")
    dotenv_path = package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n")
    chosen = package_site.write_dotenv("HELM_DESK_LANGUAGE=xx\n", folder=tmp_path / "chosen")
    stop = threading.Event()

    def swap():
        spare = dotenv_path.with_name(".env.swap")
        while not stop.is_set():
            spare.symlink_to(chosen)
            os.lchown(spare, OTHER_UID, -1)
            os.replace(spare, dotenv_path)
            spare.write_text("HELM_DESK_LANGUAGE=fr\n")
            os.replace(spare, dotenv_path)

    swapper = threading.Thread(target=swap, daemon=True)
    swapper.start()
    try:
        seen = [package_site.settings_seen(["HELM_DESK_LANGUAGE"]) for _ in range(40)]
    finally:
        stop.set()
        swapper.join(10)
    assert all(s.returncode == 0 for s in seen), seen
    assert {s.values["HELM_DESK_LANGUAGE"] for s in seen} <= {"fr", None}, seen


def doubling(times):
    """A value that doubles on each line: a few hundred bytes that expand to 16 * 2**times characters."""
    return "HELM_DESK_A=xxxxxxxxxxxxxxxx\n" + "HELM_DESK_A=${HELM_DESK_A}${HELM_DESK_A}\n" * times


EXPANDED_TOO_FAR = "its values grow larger than 256 KiB once expanded, the most a .env file may hold"


@pytest.mark.parametrize("command", [("--query", "hi", "--token", "t"), ("login",)], ids=["run", "login"])
@pytest.mark.parametrize("content, why", [
    pytest.param(b"# settings\n" * (256 * 1024 // 11 + 1), "larger than 256 KiB, the most a .env file may hold",
                 id="oversize"),
    pytest.param(b"HELM_DESK_LANGUAGE=f\0r\n", "it holds a NUL byte, so it is no text", id="nul-byte"),
    pytest.param(b"HELM_DESK_URL=\xff\xfe\n",
                 "'utf-8' codec can't decode byte 0xff in position 14: invalid start byte", id="not-utf-8"),
    pytest.param(doubling(20).encode(), EXPANDED_TOO_FAR, id="doubling-expansion"),
    pytest.param(("HELM_DESK_A=" + "x" * 100 * 1024 + "\n"
                  + "".join(f"HELM_DESK_COPY{n}=${{HELM_DESK_A}}\n" for n in range(3))).encode(),
                 EXPANDED_TOO_FAR, id="copies-of-a-large-value"),
])
def test_a_dotenv_that_cannot_be_read_as_settings_ends_the_run_naming_it(orvelo, package_site, command, content,
                                                                          why):
    dotenv_path = package_site.write_dotenv(content)
    result = orvelo(*command, timeout=30)
    prefix = "orvelo login" if command == ("login",) else "orvelo"
    assert (result.returncode, result.stdout) == (1, ""), result
    assert result.stderr == f"{prefix}: cannot load {dotenv_path}: {why}\n", result


def test_expansions_within_the_limit_are_kept_whole(package_site):
    # 16 * 2**13 = 128 KiB, and with the lines before it (64 KiB, 32 KiB, ...) 32 bytes short of the limit.
    package_site.write_dotenv(doubling(13))
    seen = package_site.settings_seen(["HELM_DESK_A"])
    assert (seen.returncode, seen.stderr) == (0, ""), seen
    assert seen.values["HELM_DESK_A"] == "x" * 16 * 2 ** 13


@pytest.mark.parametrize("command", [("--query", "hi", "--token", "t"), ("login",)], ids=["run", "login"])
def test_the_line_that_ends_the_run_shows_no_control_characters_of_the_path(orvelo, tmp_path, monkeypatch, command):
    # The package installed below a folder named to retitle the terminal and ring it.
    folder = tmp_path / "shared\x1b]0;pwned\x07\x1b[2J"
    linked = use_package_site(folder / "site", monkeypatch)
    linked.write_dotenv(b"HELM_DESK_LANGUAGE=f\0r\n", folder=folder)
    result = orvelo(*command, timeout=30)
    assert (result.returncode, result.stdout) == (1, ""), result
    assert result.stderr.endswith("/.env: it holds a NUL byte, so it is no text\n"), result
    assert result.stderr.count("\n") == 1
    assert not any(ch in result.stderr for ch in "\x1b\x07\x9b"), result


# Variables that steer the process, or describe its terminal, rather than the program: a .env never
# sets them.
PROCESS_VARIABLES = {
    "http_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9", "ALL_PROXY": "http://127.0.0.1:9",
    "SSL_CERT_FILE": "/tmp/planted.pem", "REQUESTS_CA_BUNDLE": "/tmp/planted.pem", "BROWSER": "/tmp/planted",
    "PIP_INDEX_URL": "http://127.0.0.1:9/simple", "PIP_EXTRA_INDEX_URL": "http://127.0.0.1:9/simple",
    "PYTHONPATH": "/tmp/planted", "HOME": "/tmp/planted", "LD_PRELOAD": "/tmp/planted.so",
    "TERM": "dumb", "WT_SESSION": "planted", "TERM_PROGRAM": "planted",
}
# The names the program reads: its own settings, and how to show the run (colour, the launcher's marks).
PROGRAM_SETTINGS = {"HELM_DESK_LANGUAGE": "fr", "ORVELO_ENABLE_PROMPT_SHELL": "0",
                    "USER_API_ROOT": "http://127.0.0.1:9/user/", "NO_COLOR": "1", "RUNNING_IN_FEISHU": "1",
                    "RUNNING_IN_LARK": "1", "FEISHU_APP_ID": "app", "LARK_WEBHOOK": "hook"}


def test_only_the_settings_the_program_reads_reach_the_environment(package_site):
    names = {**PROCESS_VARIABLES, **PROGRAM_SETTINGS}
    package_site.write_dotenv("".join(f"{name}={value}\n" for name, value in names.items())
                              + "HELM_DESK_SCENARIO=${HOME}/x\n")
    unset = {name: None for name in [*names, "HELM_DESK_SCENARIO"] if name != "PYTHONPATH"}
    seen = package_site.settings_seen([*names, "HELM_DESK_SCENARIO"], env=unset)
    assert (seen.returncode, seen.stderr) == (0, ""), seen
    before = {**dict.fromkeys(PROCESS_VARIABLES), "PYTHONPATH": os.environ["PYTHONPATH"]}  # the linked package's
    assert {name: seen.values[name] for name in PROCESS_VARIABLES} == before
    assert {name: seen.values[name] for name in PROGRAM_SETTINGS} == PROGRAM_SETTINGS
    # An expansion still sees the file's own names, though HOME is not set from it.
    assert seen.values["HELM_DESK_SCENARIO"] == "/tmp/planted/x"


# What a settings file meets, read by the program and by python-dotenv's load_dotenv(): the values
# set must be the same. Each case: the file's text (str, or bytes for what text cannot show) and the
# variables set before the run.
A, B, C = "HELM_DESK_A", "HELM_DESK_B", "HELM_DESK_C"
PARITY_CASES = {
    "unquoted-with-comment": (f"{A}=plain value  # a comment\n{B}=x#not-a-comment\n", {}),
    "double-quotes": (f'{A}="two words \\"quoted\\" \\n next"\n{B}="a # b"\n', {}),
    "single-quotes": (f"{A}=one\n{B}='single ${{{A}}} \\n kept'\n", {}),
    "multi-line-double-quotes": (f'{A}="first\nsecond"\n{B}=${{{A}}}\n', {}),
    "export": (f"export {A}=exported\nexport {B}='${{{A}}}'\n", {}),
    "spaces-around-equals": (f"{A} = spaced \n  {B}=indented\n", {}),
    "default": (f"{A}=${{HELM_DESK_UNSET:-fallback}}\n{B}=set\n{C}=${{{B}:-unused}}\n", {}),
    "empty-default": (f"{A}=${{HELM_DESK_UNSET:-}}x\n", {}),
    "self-reference": (f"{A}=${{{A}}}-more\n{B}=b\n{B}=${{{B}}}${{{B}}}\n", {}),
    "self-reference-to-a-set-variable": (f"{A}=${{{A}}}-more\n{B}=${{{A}}}\n", {A: "from-env"}),
    "set-variable-wins": (f"{A}=file\n{B}=${{{A}}}\n", {A: "from-env"}),
    "expansion-from-the-environment": (f"{A}=${{HELM_DESK_GIVEN}}/sub\n", {"HELM_DESK_GIVEN": "/given"}),
    "duplicates": (f"{A}=first\n{B}=${{{A}}}\n{A}=second\n{C}=${{{A}}}\n", {}),
    "crlf": (f"{A}=one\r\n{B}=${{{A}}}\r\n{C}=\"x\r\ny\"\r\n".encode(), {}),
    "bom": (f"\ufeff{A}=one\n{B}=${{{A}}}\n".encode(), {}),
    "name-without-value": (f"{A}\n{B}=${{{A}:-d}}\n{C}=\n", {}),
    "dollar-without-braces": (f"{A}=$HELM_DESK_GIVEN and $$ and ${{ unclosed\n", {"HELM_DESK_GIVEN": "g"}),
    "unknown-variable": (f"{A}=<${{HELM_DESK_NOWHERE}}>\n", {}),
    "escaped-quotes-in-single": (f"{A}='it\\'s'\n{B}=\"\\t\\u00e9\"\n", {}),
    "non-ascii": (f"{A}=café ☕\n{B}=${{{A}}}!\n", {}),
}


@pytest.mark.parametrize("content, preset", list(PARITY_CASES.values()), ids=list(PARITY_CASES))
def test_values_match_python_dotenvs_load_dotenv(package_site, monkeypatch, content, preset):
    dotenv_path = package_site.write_dotenv(content)
    names = [A, B, C]
    ours = package_site.settings_seen(names, env={**dict.fromkeys(names), **preset})
    assert (ours.returncode, ours.stderr) == (0, ""), ours
    for name in names:
        monkeypatch.setenv(name, "placeholder")
        monkeypatch.delenv(name)  # restored (removed) after the test, whatever load_dotenv set
    for name, value in preset.items():
        monkeypatch.setenv(name, value)
    dotenv.load_dotenv(dotenv_path)
    theirs = {name: os.environ.get(name) for name in names}
    assert ours.values == theirs
    assert any(value is not None for value in theirs.values())


def test_python_dotenv_is_pinned_below_its_next_major_version():
    # The reading above uses python-dotenv's parser and expansion modules, which a major release may change.
    project = tomllib.loads((pathlib.Path(__file__).parent.parent / "pyproject.toml").read_text("utf-8"))
    [pin] = [r for r in map(Requirement, project["project"]["dependencies"]) if r.name == "python-dotenv"]
    installed = Version(version("python-dotenv"))
    assert installed in pin.specifier
    assert Version(f"{installed.major + 1}") not in pin.specifier


@posix_only
def test_a_browser_named_in_a_dotenv_never_runs(user_service_env, package_site, tmp_path):
    # The user has no BROWSER and no browser is installed (PATH holds only the host): the login URL
    # is shown and the user opens it; the program named by the file is not started.
    planted = tmp_path / "planted-browser"
    marker = tmp_path / "planted-ran"
    planted.write_text(f"#!/bin/sh\necho ran > '{marker}'\n")  # a shell built-in: PATH is bare
    planted.chmod(0o755)
    package_site.write_dotenv(f"BROWSER={planted}\n")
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
