"""Sessions file: cli.thread_shelf upserts and listings on a full (200-entry) file against a
minimal pure-Python store with the same file format, in one run. Rounds interleaved; CPU time of
this process per round; prints the medians and the median ratio with the min and max per round.

    python3 benches/bench_thread_shelf.py [--ops 300] [--rounds 9]
"""
import argparse
import datetime
import json
import os
import pathlib
import tempfile
import statistics

from bench_kit import cpu_seconds, interleaved, point_here_at_local_services, ratio_summary

point_here_at_local_services()

from cli.thread_shelf import OrveloThreadShelf  # noqa: E402


class ReferenceShelf:
    def __init__(self, path):
        self.path = pathlib.Path(path)

    def _load(self):
        try:
            data = json.loads(self.path.read_text("utf-8"))
        except (OSError, ValueError):
            return []
        return [e for e in data if isinstance(e, dict) and str(e.get("thread_id") or "").strip()]

    def upsert_session(self, *, thread_id, endpoint, user_id, language):
        entries = self._load()
        now = datetime.datetime.now(datetime.timezone.utc).isoformat()
        for e in entries:
            if str(e.get("thread_id") or "").strip() == thread_id:
                break
        else:
            e = {"thread_id": thread_id, "created_at": now}
            entries.append(e)
        e.update(endpoint=endpoint, user_id=user_id, language=language or e.get("language") or "",
                 cwd=e.get("cwd") or "", branch=e.get("branch") or "-")
        e.setdefault("conversation", "")
        e["updated_at"] = now
        entries.sort(key=lambda x: datetime.datetime.fromisoformat(x["updated_at"]).timestamp(),
                     reverse=True)
        tmp = self.path.with_suffix(".tmp")
        tmp.write_text(json.dumps(entries[:200], indent=2, ensure_ascii=False), "utf-8")
        os.replace(tmp, self.path)

    def list_sessions(self, *, endpoint, user_id, limit):
        kept = [e for e in self._load() if e.get("endpoint") == endpoint and e.get("user_id") == user_id]
        kept.sort(key=lambda x: datetime.datetime.fromisoformat(x["updated_at"]).timestamp(),
                  reverse=True)
        return kept[:max(1, limit)]


def run(shelf, ops):
    for i in range(ops):
        shelf.upsert_session(thread_id=f"thread-{i % 250}", endpoint="wss://agent/v3", user_id="u",
                             language="en")
        shelf.list_sessions(endpoint="wss://agent/v3", user_id="u", limit=20)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ops", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        ours, ref = OrveloThreadShelf(os.path.join(tmp, "ours.json")), ReferenceShelf(os.path.join(tmp, "ref.json"))
        run(ours, 250)  # both files full before the first measured round
        run(ref, 250)
        cpu = interleaved(args.rounds, {"orvelo": cpu_seconds(lambda: run(ours, args.ops)),
                                        "reference": cpu_seconds(lambda: run(ref, args.ops))})
    print(f"{args.ops} upserts+listings, {args.rounds} rounds interleaved, CPU medians: orvelo "
          f"{statistics.median(cpu['orvelo']):.3f}s reference {statistics.median(cpu['reference']):.3f}s "
          f"ratio {ratio_summary(cpu['orvelo'], cpu['reference'])}")


if __name__ == "__main__":
    main()
