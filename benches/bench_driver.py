"""Session driver, end to end, against a minimal reference client on the same packages, in one run:

1. a one-shot turn that streams N messages (answer and commentary deltas, tool events):
   `orvelo --plain-output --query ...` against a plain-Python websockets client that prints the same
   answer text; wall time and peak memory (max RSS) of each process, and their ratios;
2. start-up: `orvelo --version` against `python -c "import rich.console, websockets, dotenv"`.

    python3 benches/bench_driver.py [--messages 20000] [--rounds 3] [--startup-rounds 10]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from kit.scripted_agent import ScriptedAgent, complete, metadata, replies, send  # noqa: E402

REFERENCE_CLIENT = r'''
import asyncio, json, sys
import websockets

async def main(url, query):
    answer = []
    async with websockets.connect(url + "?userToken=bench-token&user_id=bench-user", ping_interval=None,
                                  max_size=64 * 2**20) as ws:
        await ws.send(json.dumps({"type": "query", "query": query, "user_id": "bench-user",
                                  "attachments": []}, ensure_ascii=False))
        async for raw in ws:
            msg = json.loads(raw)
            kind = msg.get("type")
            if kind == "agent_message":
                answer.append(str(msg.get("message") or ""))
            elif kind in ("complete", "terminated"):
                break
        await ws.send(json.dumps({"type": "terminate"}))
    sys.stdout.write("".join(answer) + "\n")

asyncio.run(main(sys.argv[1], sys.argv[2]))
'''


def stream_script(count):
    messages = []
    for i in range(count):
        kind = i % 4
        if kind == 0:
            messages.append({"type": "agent_message", "message": f"word{i} ", "phase": "delta"})
        elif kind == 1:
            messages.append({"type": "commentary", "message": f"note {i} ", "phase": "delta"})
        elif kind == 2:
            messages.append({"type": "tool_execution", "tool_name": "query_report", "message_id": f"t{i}",
                             "status": "running"})
        else:
            messages.append({"type": "tool_completed", "tool_name": "query_report", "message_id": f"t{i - 1}",
                             "status": "success"})
    return [[metadata(thread_id="bench-thread"), replies(send(*messages), complete())]]


def orvelo_command():
    installed = shutil.which("orvelo")
    if installed:
        return [installed]
    return [sys.executable, "-c", "import sys; from cli.helm_desk import main; sys.exit(main())"]


def measure(cmd, env):
    """Wall time (s) and peak RSS (MiB) of one child process, output discarded."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[:2]} failed ({proc.returncode}): {proc.stderr.read().decode()[-2000:]}")
    return elapsed, usage.ru_maxrss / 1024.0


def child_env(home):
    env = dict(os.environ, HOME=home, USERPROFILE=home, ORVELO_OAUTH_BASE_URL="http://127.0.0.1:9/")
    if any((ROOT / "cli").glob("*.so")):
        env["PYTHONPATH"] = str(ROOT)
    return env


def stream_bench(messages, rounds):
    ours, ref = [], []
    with tempfile.TemporaryDirectory() as home, ScriptedAgent(stream_script(messages)) as agent:
        env = child_env(home)
        orvelo = [*orvelo_command(), "--plain-output", "--query", "bench", "--url", agent.url,
                  "--token", "bench-token", "--user-id", "bench-user", "--timeout", "600"]
        reference = [sys.executable, "-c", REFERENCE_CLIENT, agent.url, "bench"]
        for _ in range(rounds):
            ours.append(measure(orvelo, env))
            ref.append(measure(reference, env))
    t_ours = statistics.median(t for t, _ in ours)
    t_ref = statistics.median(t for t, _ in ref)
    m_ours = max(m for _, m in ours)
    m_ref = max(m for _, m in ref)
    print(f"stream {messages} messages: orvelo {t_ours:.3f}s {m_ours:.1f}MiB | reference {t_ref:.3f}s "
          f"{m_ref:.1f}MiB | time ratio {t_ours / t_ref:.2f} (target <= 1.30) | memory ratio "
          f"{m_ours / m_ref:.2f} (target <= 1.20)")


def startup_bench(rounds):
    with tempfile.TemporaryDirectory() as home:
        env = child_env(home)
        ours = [measure([*orvelo_command(), "--version"], env)[0] for _ in range(rounds)]
        ref = [measure([sys.executable, "-c", "import rich.console, websockets, dotenv"], env)[0]
               for _ in range(rounds)]
    t_ours, t_ref = statistics.median(ours), statistics.median(ref)
    print(f"start-up: orvelo --version {t_ours * 1000:.1f}ms | reference imports {t_ref * 1000:.1f}ms | "
          f"ratio {t_ours / t_ref:.2f} (target <= 1.15)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--startup-rounds", type=int, default=10)
    args = parser.parse_args()
    stream_bench(args.messages, args.rounds)
    startup_bench(args.startup_rounds)


if __name__ == "__main__":
    main()
