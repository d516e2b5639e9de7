"""Randomized probe of the stream renderer with malformed agent messages (developer script).

Feeds StreamRenderer.render_message every message type with fields of every wrong JSON kind, live
and historical, in rich and plain output, both profiles, and reports any exception and any
escape sequence that came from the service text rather than the renderer.

From the repository root, after scripts/dev_build.sh:

    PYTHONPATH=.:tests python3 scripts/render_fuzz.py [--seed N] [--rounds N]
"""
import argparse
import math
import random
import re
import sys
import traceback

TYPES = [
    "complete", "metadata", "config", "topic_message", "user_message", "thinking_commentary",
    "commentary", "child_step_commentary", "inter_child_text", "agent_message", "tool_execution",
    "tool_progress", "tool_completed", "mcp_message", "skill_message", "subagent_message",
    "agent_thinking", "step_discovered", "step_started", "step_progress", "step_completed",
    "interrupted", "terminated", "recommended_questions", "collection_plan", "collect_plan",
    "file_monitor", "error_update", "resume_complete", "ask_message", "ask_user_input",
    "turn_state", "_connection_error", "_raw", "mystery",
]
KEYS = [
    "message", "agent_message", "user_message", "user_query", "status", "title", "description",
    "step_index", "credits", "line_count", "error_message", "ui_message", "error_code",
    "questions", "answers", "answer", "error", "message_id", "state", "stream_id", "delta",
    "content", "text", "tool_name", "name", "arguments", "result", "output", "duration",
    "duration_ms", "elapsed", "steps", "plan", "items", "file_path", "file_name", "filename",
    "file_content", "content_type", "is_final", "final", "done", "id", "thread_id", "server",
    "skill", "agent", "task", "progress", "total", "count", "event", "phase", "data", "options",
    "question", "type_", "child", "summary", "reason", "code", "url", "path", "kind",
    "phase", "thinking_time", "final_text", "tool", "input", "reasoning", "total_steps",
    "current_step_index", "plan", "file_type", "multi_select", "header", "label",
]
# Well-formed values for the keys that steer a message down one path or another, so the probe
# reaches the code behind them and not only the first check.
STEERING = {
    "phase": ["start", "delta", "complete", "Delta"],
    "status": ["called", "running", "completed", "answered", "failed", "error", "success"],
    "file_type": ["csv", "json", "json_folder", "excel", "text"],
    "state": ["idle", "IDLE", "running"],
}
EVIL_TEXT = [
    "", " ", "[/x]", "[b]", "[bold red]x", "[true, null]", ":memo:", "\\", "x\\", "[link=file:///etc/passwd]a[/link]",
    "\x1b[2J\x1b[H", "\x1b]0;pwned\x07", "\x1b]8;;http://x\x1b\\a", "\r\rover", "\x00\x07\x08\x7f",
    "\u009b31m", "\ud800", "a\udfffb", "\u202etxet", "\u05e9\u05dc\u05d5\u05dd", "😀" * 5,
    "x" * 20000, "\n" * 50, "\t\t", "**md** `code` # head\n```\nfence", "<script>", "%s%n{0}",
    "../../etc/passwd", "CON", "NUL.txt", "/dev/null", "a/b/c.csv", "\u200b", "\ufeff", "e\u0301",
]


def wrong_value(rng, depth=0):
    kind = rng.randrange(12)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([0, -1, 1, 2**70, -2**63, 3.5])
    if kind == 2:
        return rng.choice([math.nan, math.inf, -math.inf, -0.0, 1e308])
    if kind == 3:
        return rng.choice([True, False])
    if kind in (4, 5) and depth < 3:
        return [wrong_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind in (6, 7) and depth < 3:
        d = {}
        for _ in range(rng.randrange(4)):
            d[rng.choice(KEYS + EVIL_TEXT[:8])] = wrong_value(rng, depth + 1)
        return d
    return rng.choice(EVIL_TEXT)


def message(rng):
    msg = {"type": rng.choice(TYPES)}
    for _ in range(rng.randrange(8)):
        key = rng.choice(KEYS)
        steer = STEERING.get(key)
        msg[key] = rng.choice(steer) if steer and rng.random() < 0.6 else wrong_value(rng)
    if rng.random() < 0.3:
        msg["message_id"] = rng.choice(["m1", "m2", 7, None])
    if rng.random() < 0.05:
        msg["type"] = wrong_value(rng)
    return msg


_OUR_ESC = re.compile(r"\x1b\[[0-9;]*m|\x1b\[\?25[lh]|\x1b\[2K|\x1b\[1A|\x1b\[1G|\r|\x1b\]8;[^\x1b]*\x1b\\")


def stray_controls(text):
    rest = _OUR_ESC.sub("", text)
    return [c for c in set(rest) if (ord(c) < 32 and c not in "\n\t") or 0x80 <= ord(c) < 0xa0]


def run(seed, rounds, verbose, live):
    import threading
    from kit.render_capture import make_renderer
    rng = random.Random(seed)
    faults = {}
    thread_faults = []
    threading.excepthook = lambda args: thread_faults.append(repr(args.exc_value))
    for n in range(rounds):
        plain = rng.random() < 0.5
        profile = rng.choice(["terminal", "im"])
        r, out = make_renderer(plain=plain, profile=profile, live_status_enabled=live,
                               width=rng.choice([20, 80, 200]))
        historical = rng.random() < 0.3
        batch = [message(rng) for _ in range(rng.randrange(1, 12))]
        for msg in batch:
            try:
                r.render_message(msg, historical=historical)
            except Exception as exc:  # noqa: BLE001 - the probe reports every fault
                key = (type(exc).__name__, str(exc)[:80], str(msg.get("type"))[:30])
                if key not in faults:
                    faults[key] = (msg, plain, profile, historical, traceback.format_exc())
        for end in (r.flush_pending_historical_asks, r.flush_deferred_output, r._stop_thinking_status,
                    r._stop_collection_plan_live):
            try:
                end()
            except Exception as exc:  # noqa: BLE001
                faults.setdefault((type(exc).__name__, str(exc)[:80], end.__name__),
                                  (batch, plain, profile, historical, traceback.format_exc()))
        bad = stray_controls(out.text())
        if bad:
            key = ("control", repr(sorted(bad)), str(plain) + profile)
            faults.setdefault(key, (batch, plain, profile, historical, repr(out.text()[:3000])))
    for text in sorted(set(thread_faults)):
        faults[("thread", text[:80], "")] = ([], False, "", False, text)
    for key, (msg, plain, profile, historical, tb) in faults.items():
        print("==", key, "plain" if plain else "rich", profile, "hist" if historical else "live")
        print("   msg:", repr(msg)[:600])
        if verbose:
            print(tb)
    print(f"{len(faults)} distinct faults in {rounds} rounds (seed {seed})")
    return 1 if faults else 0


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=2000)
    ap.add_argument("--live", action="store_true", help="with the animated status line")
    ap.add_argument("-v", action="store_true")
    a = ap.parse_args()
    sys.exit(run(a.seed, a.rounds, a.v, a.live))
