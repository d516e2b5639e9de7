"""Start-up: the `orvelo` command against the import floor, in one run.

The floor is a process that only imports the packages the client loads at start
(benches/reference_imports.py: rich.console, websockets, dotenv). Measured: `orvelo --help` and
`orvelo --version`, each printing its text and ending, against the floor. Each process's own CPU
time is measured inside it (bench_kit.py); rounds are interleaved after one warm-up run each, and
this process and its children are pinned to one CPU, so no run migrates between CPUs. Reported per
command: the median CPU of both, the ratio of medians with the median, min and max of the
per-round ratios.

Target: <= 1.10x the floor.

    python3 benches/bench_startup.py [--rounds 40] [--cpu N] [--commands help version]
"""
import argparse
import statistics
import tempfile

from bench_kit import (interleaved, local_service_env, orvelo_argv, pin_to_one_cpu, ratio_summary, reference_argv,
                       run_measured)

COMMANDS = {"help": "--help", "version": "--version"}
TARGET = 1.10


def startup_figures(commands, rounds):
    """Per command: the CPU seconds of orvelo and of the floor, round by round."""
    figures = {}
    with tempfile.TemporaryDirectory() as home:
        env = local_service_env(home)
        floor = reference_argv("reference_imports.py")
        for command in commands:
            ours = orvelo_argv(command)
            first = run_measured(ours, env)
            if not first.stdout.startswith((b"usage: orvelo", b"orvelo ")):
                raise SystemExit(f"orvelo {command} printed {first.stdout[:200]!r}; no figures reported")
            results = interleaved(rounds, {"orvelo": lambda: run_measured(ours, env),
                                           "floor": lambda: run_measured(floor, env)}, warm_up=True)
            figures[command] = {name: [m.cpu for m in runs] for name, runs in results.items()}
    return figures


def report(figures):
    for command, cpu in figures.items():
        ours, floor = cpu["orvelo"], cpu["floor"]
        print(f"start-up: orvelo {command} {statistics.median(ours) * 1000:.1f} ms CPU | import floor "
              f"{statistics.median(floor) * 1000:.1f} ms | ratio {ratio_summary(ours, floor)} "
              f"(target <= {TARGET:.2f})", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--cpu", type=int, help="the CPU every process runs on (default: the last allowed)")
    parser.add_argument("--commands", nargs="+", choices=COMMANDS, default=list(COMMANDS))
    args = parser.parse_args()
    cpu = pin_to_one_cpu(args.cpu)
    print(f"rounds: {args.rounds}, interleaved after one warm-up run each; every process on CPU {cpu}; "
          f"own CPU time of each process, medians")
    report(startup_figures([COMMANDS[name] for name in args.commands], args.rounds))


if __name__ == "__main__":
    main()
