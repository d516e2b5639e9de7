"""Whether a running child has a file open, read from /proc (Linux), for tests that must act while
the child waits on that file (a lock it is trying to take):

    if not sys.platform.startswith("linux"): pytest.skip(...)
    assert wait_until_open(proc, lock_path)   # False when the child ended first

Waiting for that, instead of sleeping for a guessed time, keeps such tests right on a busy machine.
"""
from __future__ import annotations

import os
import subprocess
import time


def descriptors_on(pid: int, path: os.PathLike) -> int:
    """How many descriptors process `pid` holds on the file now at `path` (the same file, by inode;
    one that was renamed or removed since is another file)."""
    try:
        wanted = os.stat(path)
    except FileNotFoundError:
        return 0
    folder = f"/proc/{pid}/fd"
    try:
        descriptors = os.listdir(folder)
    except FileNotFoundError:
        return 0
    count = 0
    for fd in descriptors:
        try:
            held = os.stat(os.path.join(folder, fd))
        except OSError:
            continue  # closed meanwhile
        count += (held.st_dev, held.st_ino) == (wanted.st_dev, wanted.st_ino)
    return count


def has_open(pid: int, path: os.PathLike) -> bool:
    """True when process `pid` holds a descriptor on the file now at `path`."""
    return descriptors_on(pid, path) > 0


def wait_until_open(proc: subprocess.Popen, path: os.PathLike, timeout: float = 30) -> bool:
    """Waits until `proc` has `path` open (True) or has ended (False); fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None:
        if has_open(proc.pid, path):
            return True
        assert time.monotonic() < deadline, f"{path} never opened by {proc.args}"
        time.sleep(0.02)
    return False
