"""Upload throughput: cli.upload_gate against a minimal urllib multipart client, both posting to
the kit's file service on 127.0.0.1 in one run. Prints seconds per round and the ratio.

    python3 benches/bench_upload_gate.py [--files 40] [--size-kib 256] [--rounds 3]
"""
import argparse
import asyncio
import json
import os
import pathlib
import sys
import tempfile
import time
import urllib.request
import uuid

from bench_kit import ROOT, point_here_at_local_services

point_here_at_local_services()
sys.path.insert(0, str(ROOT / "tests"))

from cli import upload_gate  # noqa: E402
from kit.file_service import FileService  # noqa: E402


def reference_upload(base_url, paths):
    """The smallest client that sends the same requests: one multipart POST per file, each on the
    loop's executor so the event loop stays free (as the client must)."""
    async def all_files():
        loop = asyncio.get_running_loop()
        return [await loop.run_in_executor(None, reference_one, base_url, p) for p in paths]
    return asyncio.run(all_files())


def reference_one(base_url, path):
    boundary = "----ref-" + uuid.uuid4().hex
    data = pathlib.Path(path).read_bytes()
    name = os.path.basename(path)
    body = b"".join([
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
        f"Content-Type: text/plain\r\n\r\n".encode(), data, b"\r\n",
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"thread_id\"\r\n\r\nt\r\n".encode(),
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nu\r\n".encode(),
        f"--{boundary}--\r\n".encode()])
    req = urllib.request.Request(base_url + "/api/v2/upload_attachment", data=body, method="POST",
                                 headers={"Content-Type": f"multipart/form-data; boundary={boundary}",
                                          "Orvelo-Authorization": "tok", "x-user-token": "tok",
                                          "x-user-id": "u"})
    with urllib.request.urlopen(req, timeout=30) as reply:
        return json.loads(reply.read().decode("utf-8"))["relative_path"]


def ours(base_url, paths):
    attachments = [upload_gate.LocalAttachment(p) for p in paths]
    return asyncio.run(upload_gate.upload_attachments(base_url=base_url, user_id="u", thread_id="t",
                                                      attachments=attachments, token="tok"))


def best_of(rounds, fn):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--size-kib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp, FileService() as svc:
        paths = []
        for i in range(args.files):
            p = os.path.join(tmp, f"f{i}.txt")
            with open(p, "wb") as f:
                f.write(os.urandom(args.size_kib * 1024))
            paths.append(p)
        ref = best_of(args.rounds, lambda: reference_upload(svc.base_url, paths))
        got = best_of(args.rounds, lambda: ours(svc.base_url, paths))
    print(f"upload {args.files} x {args.size_kib} KiB: orvelo {got:.3f}s  reference {ref:.3f}s  "
          f"ratio {got / ref:.2f}")


if __name__ == "__main__":
    main()
