"""Start-up patches for an `orvelo` child: a `sitecustomize` module that the child imports at start.

    env = site_patch_env(tmp_path / "site", "import cli.oauth as o\\no.X = 1\\n")
    result = orvelo("--query", "q", env=env)

`site_patch_env(folder, source)` writes `source` as `folder/sitecustomize.py` (making the folder) and
returns the environment entries that put the folder first on PYTHONPATH, ahead of what the test's
environment already has there (the in-place build).

`group_database_source(gid, members, primary)` is a patch that describes one group to the child's
user and group databases (the host's `grp` and `pwd` modules).

`QUEUE_BREAKS_AFTER_BINDING` is a patch under which a session task fails as the first agent message
after the binding is taken.
"""
from __future__ import annotations

import os
import pathlib

# The program makes its agent client from cli.wire_link at call time: this stand-in's incoming queue
# breaks once the binding has been taken from it.
QUEUE_BREAKS_AFTER_BINDING = """
import cli.wire_link as w
class QueueBreaksAfterBinding(w.AgentWsV3Client):
    reads = 0
    @property
    def incoming_queue(self):
        QueueBreaksAfterBinding.reads += 1
        if QueueBreaksAfterBinding.reads > 1:
            raise RuntimeError("incoming queue broke")
        return super().incoming_queue
w.AgentWsV3Client = QueueBreaksAfterBinding
"""


def site_patch_env(folder: os.PathLike, source: str) -> dict:
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "sitecustomize.py").write_text(source, encoding="utf-8")
    return {"PYTHONPATH": os.pathsep.join([str(folder), os.environ.get("PYTHONPATH", "")])}


def group_database_source(gid: int, members=(), primary=(), known: bool = True) -> str:
    """Patch source: group `gid` lists the accounts `members` (uids) and is the primary group of the
    accounts `primary` (uids); they are the only accounts `pwd.getpwall()` lists, with the user's own
    account always among them (with another primary group when not in `primary`). The user's own
    account keeps its name, any other is named "u<uid>". `known=False`: the group has no entry."""
    return (
        "import grp, os, pwd\n"
        f"_gid, _members, _primary, _known = {gid!r}, {list(members)!r}, {list(primary)!r}, {known!r}\n"
        "_me = pwd.getpwuid(os.geteuid())\n"
        "def _name(uid):\n"
        "    return _me.pw_name if uid == _me.pw_uid else 'u%d' % uid\n"
        "def _account(uid, gid):\n"
        "    return pwd.struct_passwd((_name(uid), 'x', uid, gid, '', '/nonexistent', '/bin/sh'))\n"
        "_accounts = [_account(uid, _gid) for uid in _primary]\n"
        "if _me.pw_uid not in _primary:\n"
        "    _accounts.append(_account(_me.pw_uid, _gid + 1))\n"
        "def getgrgid(gid):\n"
        "    if gid != _gid or not _known:\n"
        "        raise KeyError('getgrgid(): gid not found: %d' % gid)\n"
        "    return grp.struct_group(('g', 'x', gid, [_name(uid) for uid in _members]))\n"
        "grp.getgrgid = getgrgid\n"
        "pwd.getpwall = lambda: list(_accounts)\n")
