"""The home folder and ~/.orvelo: a HOME that is no absolute path (empty, "~", "~user", relative) is no
home at the file-system root or under the working folder but the account's, and a ~/.orvelo that
another local user could change is named on standard error (the run goes on unchanged)."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from kit.scripted_agent import complete, metadata, replies, send
from kit.site_patch import group_database_source, site_patch_env

OTHER_UID = 12345
OTHER_GID = 12345


def account_home_patch(tmp_path, account):
    """Child start-up patch: the user database gives this account the home folder `account`."""
    return site_patch_env(tmp_path / "site", (
        "import pwd\n"
        "_real = pwd.getpwuid\n"
        "def getpwuid(uid):\n"
        "    e = _real(uid)\n"
        f"    return pwd.struct_passwd((e.pw_name, e.pw_passwd, e.pw_uid, e.pw_gid, e.pw_gecos, {str(account)!r},"
        " e.pw_shell))\n"
        "pwd.getpwuid = getpwuid\n"))


@pytest.mark.skipif(os.name == "nt", reason="HOME and the user database are POSIX")
@pytest.mark.parametrize("home", ["", "~", "~nosuchuser", "relative", "./dot", "~/x"])
def test_a_home_that_is_no_absolute_path_counts_as_unset(orvelo, user_service_env, start_agent, tmp_path, home):
    account = tmp_path / "account"
    account.mkdir()
    work = tmp_path / "work"
    env = {**account_home_patch(tmp_path, account), "HOME": home}
    version = orvelo("--version", env=env)
    assert (version.returncode, version.stderr) == (0, ""), version
    token, _ = user_service_env.issue_tokens("u-1")
    agent = start_agent([[metadata(thread_id="t-home"), replies(send({"type": "agent_message", "message": "ok"}),
                                                                complete())]])
    result = orvelo("--query", "hi", "--url", agent.url, "--token", token, "--timeout", "20", env=env, timeout=60)
    assert result.returncode == 0, result
    sessions = json.loads((account / ".orvelo" / "sessions.json").read_text())
    assert [e["thread_id"] for e in sessions] == ["t-home"]
    assert sorted(os.listdir(work)) == []  # nothing under the working folder
    # The saved login's place follows the same rule.
    shown = subprocess.run([sys.executable, "-c", "import cli.oauth as o; print(o.AUTH_FILE_PATH)"],
                           env={**os.environ, **env}, capture_output=True, text=True, timeout=60)
    assert shown.stdout == f"{account / '.orvelo' / 'auth.json'}\n", shown.stderr


@pytest.mark.skipif(os.name == "nt", reason="owners and modes are POSIX")
@pytest.mark.parametrize("kind, why", [
    ("group-writable", "is writable by group or others (mode 0770)"),
    ("other-owner", f"is owned by another user (uid {OTHER_UID})"),
    ("link-to-shared", "is writable by group or others (mode 1777)"),
])
def test_a_config_folder_others_can_change_is_named_once(orvelo, isolated_home, tmp_path, kind, why):
    folder = isolated_home / ".orvelo"
    if kind == "link-to-shared":
        shared = tmp_path / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        folder.symlink_to(shared)
        shown = f"{folder} (a link to {shared})"
    else:
        folder.mkdir(mode=0o700)
        if kind == "group-writable":
            os.chown(folder, -1, OTHER_GID)  # a group with no entry: nobody can tell who is in it
            folder.chmod(0o770)
        else:
            os.chown(folder, OTHER_UID, -1)
        shown = str(folder)
    (folder / "sessions.json").write_text("[]")
    result = orvelo("logout")
    assert result.returncode == 0, result
    assert result.stderr == (f"orvelo: {shown} {why}: another local user can change the saved login and the "
                             "files kept there\n"), result
    assert (folder / "sessions.json").read_text() == "[]"  # nothing changed, nothing refused


@pytest.mark.skipif(os.name == "nt", reason="owners and modes are POSIX")
@pytest.mark.parametrize("mode", [0o700, 0o770], ids=["owner-only", "owners-private-group"])
def test_a_private_config_folder_gives_no_warning(orvelo, isolated_home, tmp_path, mode):
    folder = isolated_home / ".orvelo"
    folder.mkdir(mode=0o700)
    folder.chmod(mode)
    (folder / "sessions.json").write_text("[]")
    # The folder's group has the user as its only member (a group per user, umask 002).
    patch = site_patch_env(tmp_path / "site", group_database_source(folder.stat().st_gid, primary=[os.geteuid()]))
    result = orvelo("logout", env=patch)
    assert (result.returncode, result.stderr) == (0, ""), result


@pytest.mark.skipif(os.name == "nt", reason="HOME and the user database are POSIX")
def test_a_leading_tilde_in_the_sessions_setting_follows_the_home_rule(monkeypatch, tmp_path):
    import pwd

    from cli.thread_shelf import OrveloThreadShelf

    account = tmp_path / "account"
    real = pwd.getpwuid
    monkeypatch.setattr(pwd, "getpwuid", lambda uid: pwd.struct_passwd(
        (*real(uid)[:5], str(account), real(uid).pw_shell)))
    monkeypatch.setenv("HOME", "")
    monkeypatch.setenv("ORVELO_THREAD_SHELF", "~/kept/sessions.json")
    assert pathlib.Path(OrveloThreadShelf().path) == account / "kept" / "sessions.json"
