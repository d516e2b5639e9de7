"""The saved-session picker behind "/resume", driven on a pty.

    resume_by_search(shell, agent, "MID", "MID")   # the session now runs on the thread found
"""
from __future__ import annotations

from kit.pty_shell import WAIT, keys


def resume_by_search(shell, agent, typed: str, search: str) -> None:
    """Opens the picker, types `typed` into its search until the search reads `search`, takes the
    first session found and waits for the agent's next connection, the one that resumes it."""
    shell.send_line("/resume")
    shell.expect_text("Resume a previous session")
    shell.send(typed)
    shell.expect_text(f"Search: {search}")
    connections = len(agent.connections)
    shell.send(keys.ENTER)
    agent.wait_connections(connections + 1, timeout=WAIT)
