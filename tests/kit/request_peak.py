"""One request of the program's, made in a process of its own, and that process's peak memory.

    outcome, status, peak_kib = request_in_child("user-service", server.url(""), attachment)

`path` is "user-service" (a JSON lookup, redirects followed) or "upload" (the attachment's upload to
`url`, redirects refused). `outcome` is "read" when the request succeeded, else the failure's kind
("status", "too_large", ...); `status` is the failure's HTTP status (None otherwise). The peak is the
child's own resident memory (VmHWM) where the system tells it; getrusage's peak also counts the
parent's from before the exec.
"""
from __future__ import annotations

import pathlib
import subprocess
import sys

_CHILD = """
import asyncio, re, resource, sys
import cli
from cli import oauth, upload_gate
status = None
try:
    if sys.argv[1] == "upload":
        asyncio.run(upload_gate.upload_attachments(
            base_url=sys.argv[2], user_id="u", thread_id="t", token="tok",
            attachments=[upload_gate.LocalAttachment(sys.argv[3])]))
    else:
        oauth._get_json(sys.argv[2], timeout_seconds=30)
    outcome = "read"
except cli.ServiceRequestError as exc:
    outcome, status = exc.kind, exc.status
try:
    with open("/proc/self/status") as own:
        peak = re.search(r"VmHWM:\\s*(\\d+) kB", own.read()).group(1)
except OSError:
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(outcome, status, peak)
"""


def request_in_child(path: str, url: str, attachment: pathlib.Path) -> tuple[str, int | None, int]:
    done = subprocess.run([sys.executable, "-c", _CHILD, path, url, str(attachment)],
                          capture_output=True, text=True, timeout=60)
    assert done.stderr == "" and done.returncode == 0, done
    outcome, status, peak_kib = done.stdout.split()
    return outcome, None if status == "None" else int(status), int(peak_kib)
