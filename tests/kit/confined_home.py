"""Running a command with one folder read-only or full, without privileges on the host.

The suite may run as root, whom folder permissions do not stop, so the folder is made read-only (a
read-only bind mount) or full (a small tmpfs filled up, holding a copy of the folder's files) in a
mount namespace of the child's own, made by `unshare` in a new user namespace. Writes then fail
with the kernel's own errors: "[Errno 30] Read-only file system" and "[Errno 28] No space left on
device". Nothing outside the child sees the mounts; network, processes and files stay shared.

    skip_unless_confinement_works()
    command = confined(["orvelo", "login"], home / ".orvelo", "full")

The folder must exist before the command starts.
"""
from __future__ import annotations

import functools
import os
import pathlib
import shutil
import subprocess

import pytest

KINDS = ("read-only", "full")

_SCRIPTS = {
    "read-only": 'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1"',
    # The copy keeps the folder's files; the filler takes every free block, so a new file can still
    # be created but not a byte written to it. The staging folder goes once the tmpfs is in place.
    "full": ('spare=$(mktemp -d) && mount -t tmpfs -o size=256k,mode=0700 tmpfs "$spare" && '
             'cp -a "$1"/. "$spare"/ && { cat /dev/zero > "$spare/.filler" 2>/dev/null; true; } && '
             'mount --bind "$spare" "$1" && umount "$spare" && rmdir "$spare"'),
}


def confined(command: list, folder: os.PathLike, kind: str) -> list:
    """The command line that runs `command` with `folder` read-only or full."""
    script = _SCRIPTS[kind] + ' && shift && exec "$@"'
    return ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh", str(folder), *command]


@functools.lru_cache(maxsize=None)
def confinement_works() -> bool:
    if os.name == "nt" or not shutil.which("unshare"):
        return False
    probe = pathlib.Path(os.environ.get("TMPDIR", "/tmp"))
    try:
        done = subprocess.run(confined(["true"], probe, "read-only"), capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


def skip_unless_confinement_works() -> None:
    if not confinement_works():
        pytest.skip("needs unprivileged user and mount namespaces (unshare)")
