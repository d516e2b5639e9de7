"""Generated files: cli.output_drops writing JSON and CSV payloads against a minimal pure-Python
writer of the same files, in one run. Rounds interleaved; CPU time of this process per round;
prints the medians and the median ratio with the min and max per round.

    python3 benches/bench_output_drops.py [--messages 300] [--rounds 9]
"""
import argparse
import csv
import io
import json
import pathlib
import statistics
import uuid

from bench_kit import cpu_seconds, interleaved, point_here_at_local_services, ratio_summary

point_here_at_local_services()

from cli import output_drops  # noqa: E402

ROWS = [{"sku": f"S{i}", "clicks": i * 3, "ctr": i / 7, "name": f"item, \"{i}\""} for i in range(200)]
DOC = {"campaign": "x", "rows": ROWS}


def reference(messages):
    folder = pathlib.Path.home() / ".orvelo" / "ref" / "generated_files"
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(messages):
        if i % 2:
            data = json.dumps(DOC, indent=2, ensure_ascii=False).encode("utf-8")
        else:
            buf = io.StringIO()
            w = csv.DictWriter(buf, fieldnames=list(ROWS[0]))
            w.writeheader()
            w.writerows(ROWS)
            data = buf.getvalue().encode("utf-8")
        with open(folder / f"{uuid.uuid4().hex[:10]}_out", "xb") as f:
            f.write(data)


def ours(messages):
    for i in range(messages):
        if i % 2:
            output_drops.write_output_drops(file_type="json", file_path="out.json", content=DOC,
                                            thread_hint="ours")
        else:
            output_drops.write_output_drops(file_type="csv", file_path="out.csv", content=ROWS,
                                            thread_hint="ours")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    cpu = interleaved(args.rounds, {"orvelo": cpu_seconds(lambda: ours(args.messages)),
                                    "reference": cpu_seconds(lambda: reference(args.messages))})
    print(f"{args.messages} file_monitor payloads, {args.rounds} rounds interleaved, CPU medians: orvelo "
          f"{statistics.median(cpu['orvelo']):.3f}s reference {statistics.median(cpu['reference']):.3f}s "
          f"ratio {ratio_summary(cpu['orvelo'], cpu['reference'])}")


if __name__ == "__main__":
    main()
