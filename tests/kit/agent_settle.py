"""Waiting for the scripted agent to catch up with a program that has already ended.

The agent reads frames on its own thread: when the `orvelo` subprocess returns, its last frames
(the terminate frame) may still be on their way. `settled_frames(agent)` waits until every accepted
connection has ended (a closed connection has delivered all its frames), then returns the frames.
"""
from __future__ import annotations

from typing import Any


def settled_frames(agent: Any, timeout: float = 30.0) -> list:
    for index, conn in enumerate(list(agent.connections)):
        if conn.status == 101:
            agent.wait_closed(index, timeout=timeout)
    return agent.frames
