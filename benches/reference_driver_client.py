"""Reference client of bench_driver.py: a minimal plain-Python one-shot client on the same websockets
and json, loading the same start-up stack (rich.console, dotenv), that prints what `orvelo
--plain-output` prints for the bench's stream: each commentary stream's text once it completes, then
the turn's latest answer. Like `orvelo --token`, it first checks the token with the user service
(a local address in the bench; a refused connection is ignored, as orvelo goes on without an answer).

    python reference_driver_client.py URL QUERY
"""
import asyncio
import json
import os
import sys
import urllib.error
import urllib.request

import dotenv  # noqa: F401  (start-up stack of the client)
import rich.console  # noqa: F401
import websockets

COMMENTARY = ("commentary", "child_step_commentary", "inter_child_text")


def check_token(token):
    request = urllib.request.Request(os.environ["ORVELO_OAUTH_BASE_URL"].rstrip("/") + "/api/user/validUserToken.do",
                                     data=json.dumps({"orveloToken": token}).encode(), method="POST",
                                     headers={"Content-Type": "application/json", "Orvelo-Authorization": token})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())
    except (urllib.error.URLError, OSError, ValueError):
        return None


async def main(url, query):
    out = sys.stdout
    buffers = {}
    answer = None
    async with websockets.connect(url + "?userToken=bench-token&user_id=bench-user", ping_interval=None,
                                  max_size=64 * 2**20) as ws:
        await ws.send(json.dumps({"type": "query", "query": query, "user_id": "bench-user", "attachments": []},
                                 ensure_ascii=False))
        async for raw in ws:
            msg = json.loads(raw)
            kind = msg.get("type")
            if kind in COMMENTARY:
                phase, key = msg.get("phase"), msg.get("message_id")
                if phase == "delta":
                    buffers.setdefault(key, []).append(msg.get("delta") or "")
                elif phase == "start":
                    buffers[key] = []
                elif phase == "complete":
                    final = msg.get("final_text")
                    parts = buffers.pop(key, [])
                    text = (final if isinstance(final, str) and final.strip() else "".join(parts)).strip()
                    if text:
                        out.write(text + "\n")
            elif kind == "agent_message":
                content = msg.get("agent_message") or msg.get("message") or ""
                if content.strip():
                    answer = content.strip()
            elif kind in ("complete", "terminated"):
                break
        await ws.send(json.dumps({"type": "terminate"}))
    if answer:
        out.write(answer + "\n")


check_token("bench-token")
asyncio.run(main(sys.argv[1], sys.argv[2]))
