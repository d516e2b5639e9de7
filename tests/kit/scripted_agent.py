"""A scripted agent service: a real WebSocket server on 127.0.0.1 for tests and the demo.

The agent runs a `websockets` asyncio server in a background thread with its own event loop, so
synchronous tests, asyncio tests and subprocess tests (the `orvelo` command) can all talk to it.
It records every connection and every frame it receives, and plays a *script* per connection.

Quick start::

    from kit.scripted_agent import ScriptedAgent, metadata, replies, send, complete

    with ScriptedAgent([[metadata(), replies(send({"type": "agent_message", "message": "hi"}),
                                             complete())]]) as agent:
        ...  # connect to agent.url ("ws://127.0.0.1:<port>/api/v2/agent/ws/v3")
        agent.wait_frames(1)                       # blocks until one frame arrived
        agent.frames                               # every received frame, parsed JSON, in order
        agent.texts                                # the same frames as received (exact text)
        agent.frames_of("query")                   # only those whose "type" is "query"
        agent.connections[0].path                  # "/api/v2/agent/ws/v3?userToken=...&..."
        agent.connections[0].params["thread_id"]   # query parameters of that request

Script format: a list with one entry per connection, in the order the connections arrive
(rejected handshakes count). Connection *i* plays ``script[i]``; connections past the end of the
list play the last entry again. Each entry is a list of *steps*, played in order; after the last
step the connection stays open until the client closes it. Steps (made by the helpers below):

    send(*messages)        send each message: dict/list/number/None -> JSON text frame (non-ASCII
                           unescaped); str -> that text frame verbatim; bytes -> a binary frame;
                           a callable is called with the Connection first and its result sent.
    metadata(thread_id=None, is_new=True, **extra)
                           a "metadata" binding; thread_id defaults to the thread the client
                           asked for in its URL (or a fresh "thread-<n>" when it asked none).
    complete(**extra)      a {"type": "complete"} message (end of a turn).
    burst(*messages)       like send, but frames them all at once and writes them in one go, without
                           waiting for the client to read (fast streaming for benchmarks).
    wait_query()           wait for the next received "query" frame (Connection.last_query).
    wait_frame(type)       wait for the next received frame with that "type" (None: any frame).
    sleep(seconds)         pause.
    close(code=1000, reason="")   a normal closing handshake by the service.
    close_after(*messages, code=1000, reason="")
                           frames the messages and the service's close frame, writes them in one go
                           and reads nothing more, so the closing handshake never completes: the
                           client handles the messages on a connection already closing, where a send
                           waits until the client's close time-out (10 s) drops the connection, then
                           fails.
    drop()                 abort the TCP connection without a closing handshake.
    reject(status=401, body="Unauthorized")
                           refuse the handshake with that HTTP status (first step only).
    redirect(location, status=302)
                           answer the handshake with a redirect to `location` (first step only).
    stall()                accept TCP but never answer the handshake (first step only).
    hold()                 stay open until the client closes (what happens after the last step).
    replies(*steps)        forever: wait for a query, then play the steps (the answer to it).

Constructor: ``ScriptedAgent(script=None, *, host="127.0.0.1", port=0, path=AGENT_PATH,
max_size=None, compression="deflate", marked_port=False)``; ``marked_port`` serves on a free port
whose number holds 401 or 403 (kit.local_http.marked_port_socket); ``script`` is a list as above or a name from SCRIPTS
(None: "hold"); ``agent.script`` may be replaced at any time and applies to later connections.
Waiting (any thread, TimeoutError after ``timeout``, 30 s unless told: a wait that is met returns at
once, and the tests run on small, busy machines): ``wait_frames(n, type=None)``,
``wait_connections(n)``, ``wait_closed(index=-1)``. Each ``Connection`` records ``path``,
``params``, ``status`` (101, or the refusing HTTP status), ``frames``, ``texts``, ``closed`` and
``close_code`` (the code of the client's close frame, None when it sent none).

Named scripts (``SCRIPTS``): "hold" (accept and record), "demo" (metadata, then a short reply
to every query). Live control from the test thread: ``agent.send_now(msg)``, ``agent.close_now()``,
``agent.drop_now()`` act on the newest open connection (or ``conn=index``);
``agent.send_unless_closed(msg)`` sends on the newest connection unless the client has closed it
(False then): an answer the program may rightly have left before.

Standalone (prints the URL, serves until interrupted)::

    python tests/kit/scripted_agent.py --port 0 --script demo

Ports never contain the digit runs of ``FORBIDDEN_PORT_RUNS`` (error texts that quote a port are
tested for auth and network markers); ``is_safe_port`` tells whether a port is usable.
"""
from __future__ import annotations

import argparse
import asyncio
import http
import json
import threading
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Callable

import websockets
from websockets.asyncio.server import ServerConnection, serve

FORBIDDEN_PORT_RUNS = ("401", "403", "10060", "10061", "11001")
AGENT_PATH = "/api/v2/agent/ws/v3"
WAIT = 30.0  # seconds; the default limit of a wait on what a client sends


def is_safe_port(port: int) -> bool:
    """True when the port's decimal text holds none of the forbidden digit runs."""
    text = str(port)
    return not any(run in text for run in FORBIDDEN_PORT_RUNS)


# ----------------------------------------------------------------------------------------- steps

def send(*messages: Any) -> tuple:
    return ("send", messages)


def burst(*messages: Any) -> tuple:
    return ("burst", messages)


def metadata(thread_id: str | None = None, is_new: Any = True, **extra: Any) -> tuple:
    return ("metadata", thread_id, is_new, extra)


def complete(**extra: Any) -> tuple:
    return ("send", ({"type": "complete", **extra},))


def wait_query() -> tuple:
    return ("wait", "query")


def wait_frame(type: str | None = None) -> tuple:  # noqa: A002 - mirrors the message key
    return ("wait", type)


def sleep(seconds: float) -> tuple:
    return ("sleep", float(seconds))


def close(code: int = 1000, reason: str = "") -> tuple:
    return ("close", code, reason)


def close_after(*messages: Any, code: int = 1000, reason: str = "") -> tuple:
    return ("close_after", messages, code, reason)


def drop() -> tuple:
    return ("drop",)


def reject(status: int = 401, body: str = "Unauthorized") -> tuple:
    return ("reject", status, body)


def redirect(location: str, status: int = 302) -> tuple:
    return ("redirect", status, location)


def stall() -> tuple:
    return ("stall",)


def hold() -> tuple:
    return ("hold",)


def replies(*steps: tuple) -> tuple:
    return ("replies", steps)


def _demo_answer(conn: "Connection") -> dict:
    text = (conn.last_query or {}).get("query", "")
    return {"type": "agent_message",
            "message": f"You asked: {text}\n\nSpring Sale spent the most last week (1,840.50)."}


SCRIPTS: dict[str, list[list[tuple]]] = {
    "hold": [[hold()]],
    "demo": [[
        metadata(),
        replies(
            send({"type": "agent_thinking", "step_index": 1, "message": "Looking into it"},
                 {"type": "commentary", "phase": "start", "message_id": "demo-c1"},
                 {"type": "commentary", "phase": "delta", "message_id": "demo-c1",
                  "delta": "Pulling last week's spend per campaign."},
                 {"type": "commentary", "phase": "complete", "message_id": "demo-c1"},
                 {"type": "tool_execution", "tool_name": "campaign_report", "step_index": 1, "child_index": 0},
                 {"type": "tool_completed", "tool_name": "campaign_report", "step_index": 1, "child_index": 0,
                  "result": {"output": "3 campaigns"}},
                 {"type": "file_monitor", "file_type": "csv", "file_path": "campaign_spend.csv",
                  "content": "campaign,spend\nSpring Sale,1840.50\nBrand Search,920.00\nRetargeting,410.25\n"}),
            send(_demo_answer),
            complete(),
        ),
    ]],
}


# ------------------------------------------------------------------------------------ recording

@dataclass
class Connection:
    """One handshake request the agent saw, and what was received on it."""
    index: int
    path: str                          # path and query of the request, as sent
    params: dict[str, str]             # the query parameters (last value wins)
    status: int = 101                  # 101 when upgraded, else the HTTP status answered
    frames: list[Any] = field(default_factory=list)   # received frames, parsed JSON (else str)
    texts: list[str | bytes] = field(default_factory=list)  # the same frames exactly as received
    closed: bool = False               # the connection has ended
    close_code: int | None = None      # close code the client sent, when it sent one
    last_query: dict | None = None     # the frame consumed by the last wait step
    _ws: Any = field(default=None, repr=False)
    _cursor: int = field(default=0, repr=False)
    _arrived: Any = field(default=None, repr=False)

    @property
    def thread_id(self) -> str | None:
        return self.params.get("thread_id")


class ScriptedAgent:
    """The scripted agent server; see the module docstring. Use as a context manager or
    start()/stop()."""

    def __init__(self, script: list[list[tuple]] | str | None = None, *, host: str = "127.0.0.1",
                 port: int = 0, path: str = AGENT_PATH, max_size: int | None = None,
                 compression: str | None = "deflate", marked_port: bool = False) -> None:
        self.script = script
        self.marked_port = marked_port
        self.host = host
        self.port = port
        self.path = path
        self.max_size = max_size
        self.compression = compression
        self.connections: list[Connection] = []
        self._cond = threading.Condition()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server = None
        self._stopping: asyncio.Event | None = None
        self._ready = threading.Event()
        self._error: BaseException | None = None
        self._thread_counter = 0

    # -- life cycle ---------------------------------------------------------------------------
    @property
    def url(self) -> str:
        return f"ws://{self.host}:{self.port}{self.path}"

    def start(self) -> "ScriptedAgent":
        self._thread = threading.Thread(target=self._run, name="scripted-agent", daemon=True)
        self._thread.start()
        self._ready.wait(10)
        if self._error is not None:
            raise self._error
        return self

    def stop(self) -> None:
        if self._loop is None or self._thread is None:
            return
        loop, self._loop = self._loop, None
        loop.call_soon_threadsafe(self._stopping.set)
        self._thread.join(10)

    def __enter__(self) -> "ScriptedAgent":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _run(self) -> None:
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(self._main(loop))
        except BaseException as exc:  # reported to start()
            self._error = exc
            self._ready.set()
        finally:
            loop.close()

    async def _main(self, loop: asyncio.AbstractEventLoop) -> None:
        self._stopping = asyncio.Event()
        wanted = self.port
        options = dict(process_request=self._on_request, max_size=self.max_size, open_timeout=None,
                       ping_interval=None, compression=self.compression)
        for _ in range(200):
            if self.marked_port:
                from kit.local_http import marked_port_socket  # that module imports this one
                server = await serve(self._handle, sock=marked_port_socket(), **options)
            else:
                server = await serve(self._handle, self.host, wanted, **options)
            port = server.sockets[0].getsockname()[1]
            if is_safe_port(port) or wanted or self.marked_port:
                break
            server.close()
            await server.wait_closed()
        else:
            raise RuntimeError("no usable port found")
        self._server, self.port, self._loop = server, port, loop
        self._ready.set()
        await self._stopping.wait()
        server.close(close_connections=True)
        await server.wait_closed()

    # -- scripts ------------------------------------------------------------------------------
    def _steps_for(self, index: int) -> list[tuple]:
        script = self.script
        if script is None:
            script = SCRIPTS["hold"]
        elif isinstance(script, str):
            script = SCRIPTS[script]
        return list(script[min(index, len(script) - 1)]) if script else []

    async def _on_request(self, ws: ServerConnection, request) -> Any:
        parsed = urllib.parse.urlsplit(request.path)
        params = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        with self._cond:
            conn = Connection(len(self.connections), request.path, params)
            conn._arrived = asyncio.Event()
            self.connections.append(conn)
            self._cond.notify_all()
        ws.scripted_connection = conn
        steps = self._steps_for(conn.index)
        first = steps[0] if steps else ("hold",)
        if first[0] == "reject":
            conn.status, conn.closed = first[1], True
            return ws.respond(http.HTTPStatus(first[1]), first[2] + "\n")
        if first[0] == "redirect":
            conn.status, conn.closed = first[1], True
            response = ws.respond(http.HTTPStatus(first[1]), "moved\n")
            response.headers["Location"] = first[2]
            return response
        if first[0] == "stall":
            await self._stopping.wait()
            conn.status, conn.closed = 503, True
            return ws.respond(http.HTTPStatus.SERVICE_UNAVAILABLE, "stopping\n")
        return None

    async def _handle(self, ws: ServerConnection) -> None:
        conn: Connection = ws.scripted_connection
        conn._ws = ws
        reader = asyncio.create_task(self._read(ws, conn))
        try:
            await self._play(ws, conn, self._steps_for(conn.index))
        except websockets.ConnectionClosed:
            pass
        try:
            # Every frame that arrived before the close is recorded before the connection counts as
            # ended: the reader ends with the connection (the server's stop closes every one).
            await reader
        except websockets.ConnectionClosed:
            pass
        finally:
            reader.cancel()
            with self._cond:
                conn.closed = True
                if ws.protocol.close_rcvd is not None:
                    conn.close_code = ws.protocol.close_rcvd.code
                conn._ws = None  # the record outlives the connection; its sockets need not
                self._cond.notify_all()

    async def _read(self, ws: ServerConnection, conn: Connection) -> None:
        try:
            async for raw in ws:
                try:
                    value = json.loads(raw)
                except ValueError:
                    value = raw
                with self._cond:
                    conn.texts.append(raw)
                    conn.frames.append(value)
                    self._cond.notify_all()
                conn._arrived.set()
        except websockets.ConnectionClosed:
            pass
        finally:
            conn._arrived.set()  # wakes a waiting step, which then sees the close

    async def _wait_for(self, conn: Connection, wanted: str | None) -> None:
        while True:
            while conn._cursor < len(conn.frames):
                frame = conn.frames[conn._cursor]
                conn._cursor += 1
                if wanted is None or (isinstance(frame, dict) and frame.get("type") == wanted):
                    conn.last_query = frame if isinstance(frame, dict) else {"raw": frame}
                    return
            if conn.closed or conn._ws.state.name in ("CLOSING", "CLOSED"):
                raise websockets.ConnectionClosedOK(None, None)
            conn._arrived.clear()
            await conn._arrived.wait()

    async def _send(self, ws: ServerConnection, conn: Connection, message: Any) -> None:
        if callable(message):
            message = message(conn)
        if isinstance(message, (str, bytes)):
            await ws.send(message)
        else:
            await ws.send(json.dumps(message, ensure_ascii=False))

    async def _play(self, ws: ServerConnection, conn: Connection, steps: list[tuple]) -> None:
        for step in steps:
            op = step[0]
            if op == "send":
                for message in step[1]:
                    await self._send(ws, conn, message)
            elif op in ("burst", "close_after"):
                for message in step[1]:
                    message = message(conn) if callable(message) else message
                    if isinstance(message, bytes):
                        ws.protocol.send_binary(message)
                    else:
                        text = message if isinstance(message, str) else json.dumps(message, ensure_ascii=False)
                        ws.protocol.send_text(text.encode())
                if op == "close_after":
                    ws.protocol.send_close(step[2], step[3])
                ws.send_data()
                if op == "close_after":
                    # The client's close reply, and anything after it, goes unread; its end of the
                    # stream still ends the connection.
                    ws.data_received = lambda data: None
                    await ws.wait_closed()
                    return
            elif op == "metadata":
                thread_id = step[1] or conn.thread_id or self._fresh_thread()
                await self._send(ws, conn, {"type": "metadata", "thread_id": thread_id,
                                            "is_new": step[2], **step[3]})
            elif op == "wait":
                await self._wait_for(conn, step[1])
            elif op == "sleep":
                await asyncio.sleep(step[1])
            elif op == "close":
                await ws.close(step[1], step[2])
                return
            elif op == "drop":
                ws.transport.abort()
                return
            elif op == "replies":
                while True:
                    await self._wait_for(conn, "query")
                    await self._play(ws, conn, list(step[1]))
            elif op in ("hold", "reject", "redirect", "stall"):
                continue
            else:
                raise ValueError(f"unknown script step {op!r}")

    def _fresh_thread(self) -> str:
        self._thread_counter += 1
        return f"thread-{self._thread_counter}"

    # -- inspection (any thread) --------------------------------------------------------------
    @property
    def frames(self) -> list[Any]:
        """Every frame received on every connection, in arrival order per connection."""
        with self._cond:
            return [f for c in self.connections for f in c.frames]

    @property
    def texts(self) -> list[str | bytes]:
        """Every frame received, exactly as sent by the client (text or bytes)."""
        with self._cond:
            return [t for c in self.connections for t in c.texts]

    def frames_of(self, type: str) -> list[dict]:  # noqa: A002
        return [f for f in self.frames if isinstance(f, dict) and f.get("type") == type]

    def wait_frames(self, count: int, timeout: float = WAIT, type: str | None = None) -> list:  # noqa: A002
        """Blocks until at least `count` frames (of `type`, when given) arrived; returns them."""
        def ready() -> list | None:
            got = self.frames if type is None else self.frames_of(type)
            return got if len(got) >= count else None
        return self._wait(ready, timeout, f"{count} frame(s) of type {type!r}")

    def wait_connections(self, count: int, timeout: float = WAIT) -> list[Connection]:
        return self._wait(lambda: list(self.connections) if len(self.connections) >= count else None,
                          timeout, f"{count} connection(s)")

    def wait_closed(self, index: int = -1, timeout: float = WAIT) -> Connection:
        """Blocks until connection `index` has ended."""
        def ready() -> Connection | None:
            conn = self.connections[index] if self.connections else None
            return conn if conn is not None and conn.closed else None
        return self._wait(ready, timeout, f"connection {index} to close")

    def _wait(self, probe: Callable[[], Any], timeout: float, what: str) -> Any:
        with self._cond:
            result = self._cond.wait_for(probe, timeout)
        if result is None or result is False:
            raise TimeoutError(f"scripted agent: timed out waiting for {what}")
        return result

    # -- live control (from the test thread) --------------------------------------------------
    def _open_ws(self, conn: int | None) -> ServerConnection:
        with self._cond:
            candidates = [c for c in self.connections if c._ws is not None and not c.closed]
            chosen = self.connections[conn] if conn is not None else (candidates or [None])[-1]
        if chosen is None or chosen._ws is None:
            raise RuntimeError("scripted agent: no open connection")
        return chosen._ws

    def _call(self, make_coro: Callable[[], Any]) -> Any:
        return asyncio.run_coroutine_threadsafe(make_coro(), self._loop).result(10)

    def send_now(self, *messages: Any, conn: int | None = None) -> None:
        ws = self._open_ws(conn)
        async def go() -> None:
            for message in messages:
                await self._send(ws, ws.scripted_connection, message)
        self._call(go)

    def send_unless_closed(self, *messages: Any, conn: int | None = None) -> bool:
        """Like send_now, on the newest connection (or `conn`), except that a connection the
        client has already closed, or closes while the messages go out, takes the rest of them
        silently: False then. A program that rightly left need not be answered; a connection not
        yet open is still an error."""
        with self._cond:
            chosen = self.connections[-1 if conn is None else conn] if self.connections else None
            ws, closed = (chosen._ws, chosen.closed) if chosen is not None else (None, False)
        if closed:
            return False
        if ws is None:
            raise RuntimeError("scripted agent: no open connection")
        async def go() -> bool:
            try:
                for message in messages:
                    await self._send(ws, chosen, message)
            except websockets.ConnectionClosed:
                return False
            return True
        return self._call(go)

    def close_now(self, code: int = 1000, reason: str = "", conn: int | None = None) -> None:
        ws = self._open_ws(conn)
        self._call(lambda: ws.close(code, reason))

    def drop_now(self, conn: int | None = None) -> None:
        ws = self._open_ws(conn)
        async def go() -> None:
            ws.transport.abort()
        self._call(go)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Run the scripted agent service.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--script", default="demo", choices=sorted(SCRIPTS))
    args = parser.parse_args(argv)
    agent = ScriptedAgent(args.script, host=args.host, port=args.port).start()
    print(agent.url, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        agent.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
