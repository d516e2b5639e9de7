"""Generated files: cli.output_drops writing JSON and CSV payloads against a minimal pure-Python
writer of the same files, in one run. Prints both and the ratio.

    python3 benches/bench_output_drops.py [--messages 300]
"""
import argparse
import csv
import io
import json
import os
import pathlib
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
if any((ROOT / "cli").glob("*.so")):
    sys.path.insert(0, str(ROOT))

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


def timed(fn, n):
    start = time.perf_counter()
    fn(n)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=300)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = os.environ["USERPROFILE"] = home
        ref = timed(reference, args.messages)
        got = timed(ours, args.messages)
    print(f"{args.messages} file_monitor payloads: orvelo {got:.3f}s  reference {ref:.3f}s  "
          f"ratio {got / ref:.2f}")


if __name__ == "__main__":
    main()
