"""Receiving a stream: the agent client against a minimal reference client, in one run.

The scripted agent (its own process) streams MESSAGES small messages on every connection, then
closes normally. Each client connects, its receive task fills the incoming queue and a consumer
drains it until the closing "_connection_error". Reported over ROUNDS rounds, interleaved (A B,
B A, ...): the median CPU time of this process per run (the client's own work; the agent runs in
its own process) with the min and max of the per-round ratios, the median wall time, and the peak
traced memory of one run each (also with the consumer held back until the whole stream is queued);
then the ratios agent client / reference.
Targets: CPU ratio (median) and memory ratio at most 1.05.

    python benches/bench_wire_link.py [--messages 50000] [--rounds 15]
"""
from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import statistics
import sys
import time
import tracemalloc

from bench_kit import ROOT, point_here_at_local_services, ratio_summary

point_here_at_local_services()
sys.path.insert(0, str(ROOT / "tests"))

import websockets  # noqa: E402

from kit.scripted_agent import ScriptedAgent, burst, close  # noqa: E402

MAX_FRAME = 64 * 1024 * 1024


def serve_stream(messages: int, pipe) -> None:
    frames = [{"type": "agent_message", "message": f"chunk {i}", "seq": i} for i in range(messages)]
    agent = ScriptedAgent([[burst(*frames), close(1000, "done")]], compression=None).start()
    pipe.send(agent.url)
    pipe.recv()  # until the parent is done
    agent.stop()


class ReferenceClient:
    """The same job in plain Python on websockets and json: connect, receive into a queue."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.incoming_queue: asyncio.Queue = asyncio.Queue()
        self._ws = None
        self._recv_task = None

    async def connect(self) -> None:
        self._ws = await asyncio.wait_for(
            websockets.connect(self.url, ping_interval=None, open_timeout=None, max_size=MAX_FRAME), 30.0)
        self._recv_task = asyncio.get_running_loop().create_task(self._recv_loop())

    async def _recv_loop(self) -> None:
        put = self.incoming_queue.put_nowait
        try:
            async for raw in self._ws:
                if isinstance(raw, bytes):
                    raw = raw.decode("utf-8")
                try:
                    message = json.loads(raw)
                except json.JSONDecodeError:
                    put({"type": "_raw", "raw": raw})
                    continue
                if not isinstance(message, dict):
                    raise ValueError("frame is not an object")
                if message.get("type") == "heartbeat":
                    continue
                put(message)
            error = "connection closed"
        except Exception as exc:  # the stream ends on any failure
            error = str(exc) or type(exc).__name__
        put({"type": "_connection_error", "error_message": error})

    async def close(self) -> None:
        if self._recv_task and not self._recv_task.done():
            self._recv_task.cancel()
            await asyncio.wait([self._recv_task])
        if self._ws is not None:
            await self._ws.close()
            self._ws = None


def make_orvelo_client(url: str):
    from cli.wire_link import AgentWsV3Client, WireLinkConfig
    return AgentWsV3Client(WireLinkConfig(base_url=url, user_id="bench", user_token="bench-token", thread_id="t1"))


def make_reference_client(url: str):
    return ReferenceClient(url + "/bench?userToken=bench-token&thread_id=t1")


async def receive_all(make_client, url: str, expected: int, backlog: bool = False) -> int:
    """Receives the whole stream; with `backlog`, the consumer starts only once the receive task has
    queued everything (the queue then holds all messages at once)."""
    client = make_client(url)
    await client.connect()
    if backlog:
        await asyncio.wait([client._recv_task])
    queue = client.incoming_queue
    received = 0
    while True:
        message = await queue.get()
        if message.get("type") == "_connection_error":
            break
        received += 1
    await client.close()
    if received != expected:
        raise SystemExit(f"expected {expected} messages, got {received}")
    return received


def timed(make_client, url: str, expected: int) -> tuple[float, float]:
    """Wall time and CPU time of this process for one run."""
    start, cpu_start = time.perf_counter(), time.process_time()
    asyncio.run(receive_all(make_client, url, expected))
    return time.perf_counter() - start, time.process_time() - cpu_start


def peak_memory(make_client, url: str, expected: int, backlog: bool) -> int:
    tracemalloc.start()
    try:
        asyncio.run(receive_all(make_client, url, expected, backlog))
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=50_000)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    ours, theirs = multiprocessing.Pipe()
    server = multiprocessing.get_context("spawn").Process(target=serve_stream, args=(args.messages, theirs))
    server.start()
    try:
        url = ours.recv()
        clients = {"orvelo": make_orvelo_client, "reference": make_reference_client}
        timed(make_orvelo_client, url, args.messages)  # warm-up: imports, first connections
        timed(make_reference_client, url, args.messages)
        times: dict[str, list[tuple[float, float]]] = {name: [] for name in clients}
        for round_index in range(args.rounds):
            order = list(clients) if round_index % 2 == 0 else list(reversed(clients))
            for name in order:
                times[name].append(timed(clients[name], url, args.messages))
        memory = {name: peak_memory(make, url, args.messages, False) for name, make in clients.items()}
        backlog = {name: peak_memory(make, url, args.messages, True) for name, make in clients.items()}
    finally:
        ours.send("stop")
        server.join(10)

    wall = {name: [w for w, _ in values] for name, values in times.items()}
    cpu = {name: [c for _, c in values] for name, values in times.items()}
    print(f"messages: {args.messages}, rounds: {args.rounds} (interleaved)")
    for name in clients:
        print(f"{name:>10}: median cpu {statistics.median(cpu[name]) * 1000:7.1f} ms, median wall "
              f"{statistics.median(wall[name]) * 1000:7.1f} ms, "
              f"peak traced memory {memory[name] / 1024 / 1024:6.2f} MiB "
              f"(whole stream queued at once: {backlog[name] / 1024 / 1024:6.2f} MiB)")
    print(f"median wall time ratio:            {ratio_summary(wall['orvelo'], wall['reference'])}")
    print(f"cpu ratio (orvelo / reference):    {ratio_summary(cpu['orvelo'], cpu['reference'])} (target <= 1.05)")
    memory_ratio = memory["orvelo"] / memory["reference"]
    print(f"memory ratio (orvelo / reference): {memory_ratio:.3f} (target <= 1.05)")
    print(f"memory ratio, whole stream queued: {backlog['orvelo'] / backlog['reference']:.3f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
