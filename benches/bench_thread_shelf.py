"""Sessions file: cli.thread_shelf upserts and listings on a full (200-entry) file against a
minimal pure-Python store with the same file format, in one run. Prints both and the ratio.

    python3 benches/bench_thread_shelf.py [--ops 300]
"""
import argparse
import datetime
import json
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
if any((ROOT / "cli").glob("*.so")):
    sys.path.insert(0, str(ROOT))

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
    start = time.perf_counter()
    for i in range(ops):
        shelf.upsert_session(thread_id=f"thread-{i % 250}", endpoint="wss://agent/v3", user_id="u",
                             language="en")
        shelf.list_sessions(endpoint="wss://agent/v3", user_id="u", limit=20)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ops", type=int, default=300)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        ref = run(ReferenceShelf(os.path.join(tmp, "ref.json")), args.ops)
        got = run(OrveloThreadShelf(os.path.join(tmp, "ours.json")), args.ops)
    print(f"{args.ops} upserts+listings: orvelo {got:.3f}s  reference {ref:.3f}s  ratio {got / ref:.2f}")


if __name__ == "__main__":
    main()
