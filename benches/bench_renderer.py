"""Stream renderer against a minimal reference renderer on the same packages, in one run:

1. dispatch: N agent messages (user lines, step lines, Markdown answers, recommended questions,
   fallback panels, turn ends) rendered to a rich console writing to memory, and the same stream in
   plain instant-messaging output; the reference prints the same displays with plain rich calls;
   then turns of one 40-line answer each in plain instant-messaging output;
2. live status tick: composing the status text with K pending tools, against the same composition
   written directly in Python.

    python3 benches/bench_renderer.py [--messages 4000] [--tools 20] [--ticks 5000] [--rounds 3]
"""
import argparse
import io
import json
import statistics
import time

from bench_kit import point_here_at_local_services

point_here_at_local_services()

from rich.console import Console  # noqa: E402
from rich.markdown import Markdown  # noqa: E402
from rich.panel import Panel  # noqa: E402
from rich.text import Text  # noqa: E402

from cli.renderer import StreamRenderer  # noqa: E402


def long_answers(count, lines=40):
    """Turns of one multi-line answer each, the common shape of a real reply."""
    body = "\n".join(f"- row {n}: a line of the answer with a few words and `code`" for n in range(lines))
    messages = []
    for i in range(count):
        messages.append({"type": "agent_message", "agent_message": f"Answer {i}\n\n{body}"})
        messages.append({"type": "turn_state", "state": "idle"})
    return messages


def stream(count):
    messages = []
    for i in range(count):
        kind = i % 6
        if kind == 0:
            messages.append({"type": "user_message", "message": f"question {i} [b]"})
        elif kind == 1:
            messages.append({"type": "step_started", "step_index": i, "title": f"Step {i}"})
        elif kind == 2:
            messages.append({"type": "agent_message", "agent_message": f"**Answer** {i}: rows `{i * 3}`"})
        elif kind == 3:
            messages.append({"type": "recommended_questions", "questions": [f"q{i}", f"q{i + 1}"]})
        elif kind == 4:
            messages.append({"type": "custom_event", "n": i, "text": "é"})
        else:
            messages.append({"type": "turn_state", "state": "idle"})
    return messages


def reference_render(console, msg):
    kind = msg.get("type")
    if kind == "user_message":
        console.print(Text.assemble(("You:", "bold white"), " ", msg["message"]))
    elif kind == "step_started":
        console.print(Text.assemble((f"step {msg['step_index']}", "cyan"), f" step_started: {msg['title']}"))
    elif kind == "agent_message":
        console.print(Markdown(msg["agent_message"]))
    elif kind == "recommended_questions":
        console.print("[bold cyan]Recommended questions[/bold cyan]")
        for n, q in enumerate(msg["questions"], 1):
            console.print(Text(f"  {n}. {q}"))
    elif kind == "custom_event":
        console.print(Panel(Text(json.dumps(msg, ensure_ascii=False)), title=Text("message:" + kind),
                            border_style="white"))


def new_console(plain):
    if plain:
        return Console(file=io.StringIO(), width=100, soft_wrap=True, no_color=True, color_system=None)
    return Console(file=io.StringIO(), width=100, soft_wrap=True, force_terminal=True, color_system="truecolor")


def timed(fn, rounds):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def bench_dispatch(count, rounds, plain, messages=None):
    messages = messages if messages is not None else stream(count)

    def ours():
        r = StreamRenderer(new_console(plain), plain_output=plain, render_profile="im" if plain else "terminal",
                           live_status_enabled=False)
        for msg in messages:
            r.render_message(msg)

    def reference():
        console = new_console(plain)
        held = None
        for msg in messages:
            if plain:
                if msg.get("type") == "agent_message":
                    held = msg["agent_message"]
                elif msg.get("type") == "turn_state" and held:
                    console.print(held, markup=False, emoji=False, highlight=False)
                    held = None
            else:
                reference_render(console, msg)

    return timed(ours, rounds), timed(reference, rounds)


def bench_tick(tools, ticks, rounds):
    r = StreamRenderer(new_console(False))
    r._agent_thinking_active = True
    r._thinking_plain_text = "step 3 Reading the quarterly report"
    r._pending_mcp_tools = {f"k{i}": {"tool_name": f"tool_{i}", "sweep_index": i % 5} for i in range(tools)}
    entries = [dict(v) for v in r._pending_mcp_tools.values()]

    def ours():
        for _ in range(ticks):
            r._format_thinking_status_text()

    def sweep(line, index):
        n = len(line.plain)
        if n > 2:
            start = min(2 + index, n)
            end = min(start + 4, n)
            if start < end:
                line.stylize("bold white", start, end)

    def reference():
        for _ in range(ticks):
            lines = []
            line = Text("✨ " + "step 3 Reading the quarterly report", style="bold magenta")
            sweep(line, 0)
            lines.append(line)
            for entry in list(entries):
                line = Text("🔧 " + entry["tool_name"], style="bold blue")
                sweep(line, entry["sweep_index"])
                lines.append(line)
            lines.append(Text("─" * 28, style="dim"))
            lines.append(Text("⏳ Still working on your request...", style="dim cyan"))
            out = Text()
            for i, line in enumerate(lines):
                out.append(line)
                if i + 1 < len(lines):
                    out.append("\n")

    return timed(ours, rounds), timed(reference, rounds)


def report(name, ours, reference, unit_count, unit):
    print(f"{name}: orvelo {ours * 1e3:.1f} ms ({ours / unit_count * 1e6:.1f} us/{unit}), "
          f"reference {reference * 1e3:.1f} ms, ratio {ours / reference:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=4000)
    parser.add_argument("--tools", type=int, default=20)
    parser.add_argument("--ticks", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    ours, ref = bench_dispatch(args.messages, args.rounds, plain=False)
    report("dispatch, rich terminal", ours, ref, args.messages, "message")
    ours, ref = bench_dispatch(args.messages, args.rounds, plain=True)
    report("dispatch, plain im", ours, ref, args.messages, "message")
    turns = max(args.messages // 20, 1)
    ours, ref = bench_dispatch(0, args.rounds, plain=True, messages=long_answers(turns))
    report("dispatch, plain im, 40-line answers", ours, ref, turns, "answer")
    ours, ref = bench_tick(args.tools, args.ticks, args.rounds)
    report(f"status text, {args.tools} pending tools", ours, ref, args.ticks, "tick")


if __name__ == "__main__":
    main()
