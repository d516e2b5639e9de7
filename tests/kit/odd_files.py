"""Things in ~/.orvelo that are not the small regular files the program writes, and a bounded child
process to read them in (a reader that blocks or grows without bound must fail the test, not hang
or exhaust the machine).

    make_odd_file(home / ".orvelo" / "auth.json", "fifo")
    outcome = run_bounded("result = read_it(sys.argv[1])", str(path))
    assert outcome.result == ... and outcome.peak_mib < PEAK_LIMIT_MIB

Kinds: "fifo" (a named pipe nobody writes to), "zero" (a link to /dev/zero), "folder", and
"oversized" (a valid JSON document larger than the program reads, 5 MiB; its content comes from
`oversized_document`).
"""
from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import resource
import subprocess
import sys

ODD_KINDS = ("fifo", "zero", "folder", "oversized")
MEMORY_LIMIT = 1 << 30  # the child's address space: ample for the program, far below an endless read
PEAK_LIMIT_MIB = 256  # what a child that read nothing large stays under
OVERSIZED_BYTES = 5 * 1024 * 1024


def make_odd_file(path: pathlib.Path, kind: str, document=None) -> None:
    """Puts a `kind` thing at `path`; for "oversized", `document` (a JSON value) padded past the limit."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "zero":
        path.symlink_to("/dev/zero")
    elif kind == "folder":
        path.mkdir()
    elif kind == "oversized":
        text = json.dumps(document)
        path.write_text(text + " " * (OVERSIZED_BYTES - len(text)), encoding="utf-8")
    else:
        raise ValueError(kind)


def _limit_memory() -> None:
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


@dataclasses.dataclass
class Outcome:
    result: object  # the JSON value the script left in `result`
    peak_mib: float  # the child's peak resident memory


_EPILOGUE = """
import json as _json, resource as _resource
print(_json.dumps([result, _resource.getrusage(_resource.RUSAGE_SELF).ru_maxrss]))
"""


def run_bounded(script: str, *args: str, timeout: float = 30) -> Outcome:
    """Runs `script` (which imports what it needs, sees `sys` and sets `result`) in a child Python with
    limited memory and time."""
    done = subprocess.run([sys.executable, "-c", "import sys\n" + script + _EPILOGUE, *args],
                          capture_output=True, text=True, timeout=timeout, preexec_fn=_limit_memory,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    result, peak_kib = json.loads(done.stdout.strip().splitlines()[-1])
    return Outcome(result, peak_kib / 1024)
