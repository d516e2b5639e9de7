"""Session driver, end to end, against a minimal reference client on the same packages, in one run.

1. One-shot turns that stream N messages in the shapes the agent sends: agent_thinking, thinking
   streams, tool start and completion, short commentary streams, and one long commentary stream
   whose deltas run through the whole turn; then the answer and "complete".
   `orvelo --plain-output --query ...` against benches/reference_driver_client.py, which prints
   the same text (each commentary stream's text when it completes, then the answer); both outputs
   are checked byte-identical every round before anything is reported.
   Each client's own CPU time and own peak memory (VmHWM) are measured inside the child
   (bench_kit.py), rounds interleaved after one warm-up run each; the local agent's threads run on
   one CPU and both clients on another. Reported per size: median CPU ratio with the median, min and
   max of the per-round ratios (the per-round median is steadier when the machine's speed shifts
   between rounds), peak-memory ratio, and the cost per message after subtracting the median
   of a zero-message run (the fixed cost of start-up, connect and shutdown).
2. Start-up: `orvelo --version` against a script importing rich.console, websockets and dotenv
   (benches/bench_startup.py, which also measures --help).

Targets: CPU <= 1.15x and peak memory <= 1.15x at 20,000 and 200,000 messages; orvelo's cost per
message at 200,000 within 10% of that at 20,000.

    python3 benches/bench_driver.py [--sizes 20000 200000] [--rounds 9] [--startup-rounds 10] [--cpus S C]
"""
import argparse
import json
import statistics
import sys
import tempfile

from bench_kit import (ROOT, interleaved, local_service_env, orvelo_argv, pin_servers_and_clients, ratio_summary,
                       reference_argv, run_measured)
from bench_startup import report as startup_report
from bench_startup import startup_figures

sys.path.insert(0, str(ROOT / "tests"))
from kit.scripted_agent import ScriptedAgent, burst, complete, metadata, replies  # noqa: E402

CYCLE = 100  # messages per cycle of the stream below
LONG_STREAM = "c-long"


def _words(seed, count):
    return [f"{'données' if (seed + k) % 7 == 0 else 'word'}{seed + k} " for k in range(count)]


def stream_messages(count):
    """`count` messages (a multiple of CYCLE) as JSON text frames, then the answer."""
    frames = []
    if count:
        frames.append({"type": "commentary", "phase": "start", "message_id": LONG_STREAM})
    for cycle in range(count // CYCLE):
        short_id, think_id, base = f"c-{cycle}", f"th-{cycle}", cycle * CYCLE
        frames.append({"type": "agent_thinking", "message": "Reading the campaign report", "step_index": cycle})
        frames.append({"type": "thinking_commentary", "phase": "start", "message_id": think_id})
        frames += [{"type": "thinking_commentary", "phase": "delta", "message_id": think_id, "delta": w}
                   for w in _words(base, 10)]
        frames.append({"type": "thinking_commentary", "phase": "complete", "message_id": think_id,
                       "thinking_time": 1.5})
        frames.append({"type": "tool_execution", "tool_name": "query_report", "message_id": f"t-{cycle}",
                       "status": "running"})
        frames.append({"type": "tool_completed", "tool_name": "query_report", "message_id": f"t-{cycle}",
                       "status": "success", "result": {"output": f"{cycle} rows"}})
        frames.append({"type": "commentary", "phase": "start", "message_id": short_id})
        short = _words(base + 20, 40)
        long = _words(base + 60, 43)
        for k in range(43):
            if k < 40:
                frames.append({"type": "commentary", "phase": "delta", "message_id": short_id, "delta": short[k]})
            frames.append({"type": "commentary", "phase": "delta", "message_id": LONG_STREAM, "delta": long[k]})
        frames.append({"type": "commentary", "phase": "complete", "message_id": short_id})
    if count:
        frames.append({"type": "commentary", "phase": "complete", "message_id": LONG_STREAM})
    frames.append({"type": "agent_message", "message": "## Summary\nSpend is on track; 3 campaigns need a bid change."})
    return [json.dumps(frame, ensure_ascii=False) for frame in frames]


def stream_round(sizes, rounds, cpus):
    figures = {}
    with tempfile.TemporaryDirectory() as home:
        for size in sizes:
            frames = stream_messages(size)
            script = [[metadata(thread_id="bench-thread"), replies(burst(*frames), complete())]]
            with ScriptedAgent(script) as agent:
                pin_servers_and_clients(cpus)
                env = local_service_env(home)
                ours = orvelo_argv("--plain-output", "--query", "bench", "--url", agent.url, "--token", "bench-token",
                                   "--user-id", "bench-user", "--timeout", "900")
                ref = reference_argv("reference_driver_client.py", agent.url, "bench")
                results = interleaved(rounds, {"orvelo": lambda: run_measured(ours, env),
                                               "reference": lambda: run_measured(ref, env)}, warm_up=True)
            for a, b in zip(results["orvelo"], results["reference"]):
                if a.stdout != b.stdout:
                    raise SystemExit(f"{size} messages: outputs differ ({len(a.stdout)} bytes against "
                                     f"{len(b.stdout)}); no figures reported")
            figures[size] = results
            cpu = {name: [m.cpu for m in runs] for name, runs in results.items()}
            mem = {name: [m.peak_mib for m in runs] for name, runs in results.items()}
            print(f"{size:>7} messages ({len(results['orvelo'][0].stdout):,} bytes printed, identical): "
                  f"CPU orvelo {statistics.median(cpu['orvelo']):.3f}s reference "
                  f"{statistics.median(cpu['reference']):.3f}s ratio {ratio_summary(cpu['orvelo'], cpu['reference'])}; "
                  f"peak memory {statistics.median(mem['orvelo']):.1f} / {statistics.median(mem['reference']):.1f} MiB "
                  f"ratio {ratio_summary(mem['orvelo'], mem['reference'])}", flush=True)
    fixed = {name: statistics.median(m.cpu for m in figures[0][name]) for name in ("orvelo", "reference")}
    per_message = {}
    for size in sizes:
        if size == 0:
            continue
        per_message[size] = {name: (statistics.median(m.cpu for m in figures[size][name]) - fixed[name]) / size * 1e6
                             for name in ("orvelo", "reference")}
        print(f"{size:>7} messages: cost per message (zero-message run subtracted) orvelo "
              f"{per_message[size]['orvelo']:.2f} us, reference {per_message[size]['reference']:.2f} us")
    sized = sorted(per_message)
    if len(sized) >= 2:
        small, large = sized[0], sized[-1]
        print(f"orvelo cost per message at {large} / at {small}: "
              f"{per_message[large]['orvelo'] / per_message[small]['orvelo']:.3f} (target <= 1.10)")


def startup_bench(rounds, cpus):
    pin_servers_and_clients(cpus)
    startup_report(startup_figures(["--version"], rounds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[20000, 200000])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--startup-rounds", type=int, default=10)
    parser.add_argument("--cpus", type=int, nargs=2, metavar=("SERVER", "CLIENT"),
                        help="CPUs for the local agent and for the clients (default: the last two allowed)")
    args = parser.parse_args()
    sizes = sorted({0, *(s - s % CYCLE for s in args.sizes)})
    print(f"rounds: {args.rounds}, interleaved after one warm-up run each; agent and clients pinned to separate "
          f"CPUs; CPU and peak memory (VmHWM) of each client process, medians")
    stream_round(sizes, args.rounds, args.cpus)
    if args.startup_rounds:
        startup_bench(args.startup_rounds, args.cpus)


if __name__ == "__main__":
    main()
