"""Shared measuring rules of the benchmarks.

- Rounds are interleaved (A B, B A, A B, ...), so drift of the machine hits both clients alike.
- A whole client process is measured from inside: a launcher runs the client in the child process
  and, as the very last exit step, writes the child's own CPU time (user + system) and its own peak
  resident memory (VmHWM of /proc/self/status) to a report file. `ru_maxrss` is not used: after a
  fork it carries the forking parent's peak, so a child started by a large parent reports that.
- Figures are medians, with the min and max of the per-round ratios beside them, and the median of
  the per-round ratios: the machine (a shared VM) shifts speed by a third for seconds at a time, which
  moves both runs of a round together, so the ratio within a round is steadier than either time.
- A whole-run benchmark pins the local servers' threads to one CPU and the measured clients to another
  (`pin_servers_and_clients`), the same CPU for both clients: neither side competes with the other for
  a core, and no client migrates between CPUs mid-run. Each client gets one unmeasured warm-up run.
  A benchmark with no local server pins itself and its children to one CPU (`pin_to_one_cpu`).
- Every service address points at 127.0.0.1: the agent and the user service are local servers, the
  file and upgrade services a closed local port, so no run ever looks a real host up.
"""
from __future__ import annotations

import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
from typing import Callable, Mapping, Sequence

ROOT = pathlib.Path(__file__).resolve().parent.parent
IN_PLACE_BUILD = any((ROOT / "cli").glob("*.so"))

LAUNCHER = str(pathlib.Path(__file__).with_name("measured_launch.py"))


def closed_local_port() -> int:
    """A 127.0.0.1 port that nothing listens on (connections are refused at once)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def local_service_env(home: str, **extra: str) -> dict:
    """The environment of a measured child: isolated HOME, every service on 127.0.0.1."""
    closed = f"http://127.0.0.1:{closed_local_port()}"
    env = dict(os.environ, HOME=home, USERPROFILE=home,
               HELM_DESK_URL=f"ws://127.0.0.1:{closed_local_port()}/api/v2/agent/ws/v3",
               HELM_DESK_FILE_API_URL=closed + "/files", HELM_DESK_WHEEL_SERVER_URL=closed + "/wheels",
               ORVELO_OAUTH_BASE_URL=closed + "/orvelo/user/", ORVELO_FRONTEND=closed + "/frontend",
               USER_API_ROOT=closed + "/orvelo/user/")
    for name in ("ORVELO_AUTH_TOKEN", "NO_COLOR", "FORCE_COLOR", "COLUMNS", "LINES", "TERM_PROGRAM"):
        env.pop(name, None)
    if IN_PLACE_BUILD:
        env["PYTHONPATH"] = str(ROOT)
    env.update(extra)
    return env


def point_here_at_local_services() -> None:
    """The same addresses, and a scratch HOME removed at exit, for an in-process benchmark."""
    import atexit
    import shutil
    home = tempfile.mkdtemp(prefix="bench-home-")
    atexit.register(shutil.rmtree, home, True)
    os.environ.update({k: v for k, v in local_service_env(home).items() if k != "PYTHONPATH"})
    if IN_PLACE_BUILD and str(ROOT) not in sys.path:
        sys.path.insert(0, str(ROOT))


class Measured:
    """One child's own figures and what it printed."""

    def __init__(self, cpu: float, peak_mib: float, stdout: bytes) -> None:
        self.cpu, self.peak_mib, self.stdout = cpu, peak_mib, stdout


def orvelo_argv(*args: str) -> list:
    return [sys.executable, LAUNCHER, "orvelo", *args]


def reference_argv(script: str, *args: str) -> list:
    return [sys.executable, LAUNCHER, str(pathlib.Path(__file__).with_name(script)), *args]


def run_measured(argv: Sequence[str], env: Mapping[str, str], timeout: float = 900) -> Measured:
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "report")
        out_path = os.path.join(scratch, "stdout")
        with open(out_path, "wb") as out:
            proc = subprocess.run(list(argv), stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  env={**env, "BENCH_REPORT": report}, timeout=timeout)
        if proc.returncode != 0:
            raise SystemExit(f"{argv[2]} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')[-2000:]}")
        user, system, peak_kib = open(report).read().split()
        return Measured(float(user) + float(system), int(peak_kib) / 1024.0, pathlib.Path(out_path).read_bytes())


def pin_servers_and_clients(cpus: Sequence[int] | None = None) -> tuple:
    """Pins every thread of this process but the main one (the local servers) to one CPU and the main
    thread, whose children inherit its affinity, to another. Default: the last two CPUs allowed."""
    import threading
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        return ()
    server_cpu, client_cpu = cpus if cpus else allowed[-2:]
    for thread in threading.enumerate():
        if thread is not threading.main_thread() and thread.native_id is not None:
            os.sched_setaffinity(thread.native_id, {server_cpu})
    os.sched_setaffinity(0, {client_cpu})
    return server_cpu, client_cpu


def pin_to_one_cpu(cpu: int | None = None) -> int:
    """Pins this process, and so every child it starts, to `cpu` (default: the last CPU allowed)."""
    allowed = sorted(os.sched_getaffinity(0))
    chosen = allowed[-1] if cpu is None else cpu
    os.sched_setaffinity(0, {chosen})
    return chosen


def interleaved(rounds: int, runs: Mapping[str, Callable[[], object]], warm_up: bool = False) -> dict:
    """Runs every entry once per round, alternating the order each round; results by name. With
    warm_up, each entry first runs once unmeasured (file cache, first-run effects)."""
    results: dict = {name: [] for name in runs}
    names = list(runs)
    if warm_up:
        for name in names:
            runs[name]()
    for index in range(rounds):
        for name in (names if index % 2 == 0 else list(reversed(names))):
            results[name].append(runs[name]())
    return results


def ratio_summary(ours: Sequence[float], reference: Sequence[float]) -> str:
    """Median of ours over median of the reference, with min and max of the per-round ratios."""
    per_round = [a / b for a, b in zip(ours, reference)]
    return (f"{statistics.median(ours) / statistics.median(reference):.3f} "
            f"(per round median {statistics.median(per_round):.3f}, min {min(per_round):.3f}, "
            f"max {max(per_round):.3f})")


def cpu_seconds(fn: Callable[[], object]) -> Callable[[], float]:
    """An in-process run measured as this process's CPU time."""
    import time

    def timed() -> float:
        start = time.process_time()
        fn()
        return time.process_time() - start
    return timed


def report_json(path: str | None, figures: dict) -> None:
    if path:
        pathlib.Path(path).write_text(json.dumps(figures, indent=2))
