"""End to end: a resumed thread whose service binds only after the query went out.

The connection stays silent, so the gate opens by itself 3.0 s after it opened and the query goes
out; only then does the service bind the thread (`is_new` false), replay its history and answer the
query. The answer may follow the history within the replay's quiet time (0.75 s) or after it, with
or without "resume_complete" between them. Whatever the gap, the new turn ends with its own answer,
the replayed question is never answered and the replayed answer is never taken for the new one: in
the one-shot run, the piped interactive session and the prompt shell.

The cases of one table run side by side in threads, each against its own agent, so the table takes
about as long as its slowest case.
"""
import sys
import threading

import pytest

from kit.agent_settle import settled_frames
from kit.pty_shell import PtyShell, keys
from kit.scripted_agent import complete, metadata, send, sleep, wait_query

GAPS = (0.0, 0.3, 0.6, 1.0, 3.5)
TOKEN = "token-late-replay-0123"

OLD_TURN = (
    {"type": "user_message", "message": "old query"},
    {"type": "agent_message", "message": "OLD ANSWER"},
    {"type": "ask_message", "message_id": "m-old", "status": "called",
     "questions": [{"question": "Which shop?", "options": [{"label": "North"}]}]},
    {"type": "tool_execution", "tool_name": "shop_report", "step_index": 1, "child_index": 0},
    {"type": "complete"},
)


def late_binding_script(history, gap, resume_complete):
    end_of_history = [send({"type": "resume_complete"})] if resume_complete else []
    return [[wait_query(), metadata(is_new=False), send(*history), *end_of_history, sleep(gap),
             send({"type": "agent_message", "message": "NEW ANSWER"}), complete()]]


def run_piped(agent, home, extra, stdin):
    from kit.fixtures_cli import orvelo_command, run_orvelo

    command = orvelo_command(home)
    result = run_orvelo(command, "--url", agent.url, "--token", TOKEN, "--user-id", "u-late", "--thread-id", "th-7",
                        "--plain-output", *extra, stdin=stdin, timeout=40,
                        env={"HOME": str(home), "USERPROFILE": str(home)})
    assert result.returncode == 0, result
    assert "Timed out" not in result.stdout, result
    return result.stdout


def run_one_shot(agent, home):
    return run_piped(agent, home, ("--query", "new query", "--timeout", "30"), "")


def run_piped_session(agent, home):
    # End of input right after the line: the session ends once the line's turn has ended.
    return run_piped(agent, home, (), "new query\n")


def run_prompt_shell(agent, home):
    shell = PtyShell.start("--url", agent.url, "--token", TOKEN, "--user-id", "u-late", "--thread-id", "th-7",
                           env={"HOME": str(home), "USERPROFILE": str(home)})
    with shell:
        shell.expect_text("> ")
        shell.send_line("new query")
        shell.expect_text("NEW ANSWER")
        shell.expect_text("> ")  # the line is back once the turn has ended
        shell.send(keys.CTRL_D)
        assert shell.expect_exit() == 0, shell.screen
        return shell.screen


RUNNERS = {"one-shot": run_one_shot, "piped": run_piped_session, "prompt-shell": run_prompt_shell}


def run_side_by_side(start_agent, tmp_path, cases):
    """Runs each case (name -> (script, runner)) against its own agent, in threads, and checks that
    the new turn ended with its own answer and that the replayed question got no answer."""
    failures = {}

    def play(name, script, runner):
        home = tmp_path / name
        home.mkdir()
        agent = start_agent(script)
        try:
            out = runner(agent, home)
            # The new turn ended with its own answer, the replayed ones (if shown) before it.
            assert "NEW ANSWER" in out, out
            assert out.rfind("OLD ANSWER") < out.find("NEW ANSWER"), out
            # One query, then the terminate frame: no replayed question got an answer.
            frames = settled_frames(agent)
            assert [f.get("query", f["type"]) for f in frames] == ["new query", "terminate"], frames
        except BaseException as exc:  # noqa: BLE001 - reported per case below
            failures[name] = exc

    workers = [threading.Thread(target=play, args=(name, *case)) for name, case in cases.items()]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(90)
    assert not [w for w in workers if w.is_alive()], "a case did not end"
    assert not failures, "\n\n".join(f"{name}: {exc}" for name, exc in sorted(failures.items()))


@pytest.mark.parametrize("resume_complete", [False, True], ids=["quiet", "resume_complete"])
@pytest.mark.parametrize("mode", sorted(RUNNERS))
def test_answer_after_a_late_replay_ends_its_turn(start_agent, tmp_path, mode, resume_complete):
    if mode == "prompt-shell" and sys.platform == "win32":
        pytest.skip("pseudo-terminal")
    run_side_by_side(start_agent, tmp_path, {
        f"gap-{gap}": (late_binding_script(OLD_TURN, gap, resume_complete), RUNNERS[mode]) for gap in GAPS})


def user(text):
    return {"type": "user_message", "message": text}


def old_answer(n):
    return {"type": "agent_message", "message": f"OLD ANSWER {n}"}


IDLE = {"type": "turn_state", "state": "idle"}
END = {"type": "complete"}

# Histories whose turns end twice over, reopen with the user's answer to a question, or trail
# content after their end: none of their turn ends is taken for the end of the new turn. A thread
# with no history at all: the answer is the first thing after the binding.
HISTORIES = {
    "no-history": (),
    "two-ends-per-turn": (user("q1"), old_answer(1), IDLE, END, user("q2"), old_answer(2), IDLE, END),
    "answer-reopens-the-turn": (
        user("q1"), {"type": "ask_message", "message_id": "m-1", "status": "called",
                     "questions": [{"question": "Which shop?", "options": [{"label": "North"}]}]},
        IDLE, {"type": "ask_message", "message_id": "m-1", "status": "answered", "answers": {"Which shop?": "North"}},
        old_answer(1), END),
    "content-after-the-end": (user("q1"), old_answer(1), END,
                              {"type": "recommended_questions", "questions": ["More?"]},
                              user("q2"), old_answer(2), END),
}


@pytest.mark.parametrize("history", sorted(HISTORIES))
def test_replayed_turn_ends_are_not_the_new_turns_end(start_agent, tmp_path, history):
    # The answer right after the history (inside the replay's quiet time) and well after it.
    run_side_by_side(start_agent, tmp_path, {
        f"gap-{gap}": (late_binding_script(HISTORIES[history], gap, False), run_one_shot) for gap in (0.0, 1.5)})


# The last replayed turn has no end of its own, so the answer and its "complete" that follow at once
# are taken for the rest of that turn. Nothing live comes after the replay: the new turn ends after
# the settle time (10 s) instead of waiting for an end that was already shown.
UNENDED_TURN = (user("old query"), {"type": "agent_message", "message": "OLD ANSWER"})
SETTLE_SECONDS = 10.0


def thinking_then_late_answer():
    # The replay ends with a turn end that is not the new turn's; the service shows that it is at
    # work, then answers only after the settle time: the turn waits for that answer.
    return [[wait_query(), metadata(is_new=False), send(*OLD_TURN), send({"type": "resume_complete"}),
             send({"type": "agent_thinking", "step_index": 1, "message": "working"}), sleep(SETTLE_SECONDS + 1.5),
             send({"type": "agent_message", "message": "NEW ANSWER"}), complete()]]


def test_turn_after_a_replay_that_may_hold_its_answer(start_agent, tmp_path):
    cases = {}
    for mode in ("one-shot", "piped"):
        for gap in (0.0, 0.3):
            script = late_binding_script(UNENDED_TURN, gap, False)
            cases[f"{mode}-taken-for-history-gap-{gap}"] = (script, RUNNERS[mode])
        cases[f"{mode}-thinking-then-late-answer"] = (thinking_then_late_answer(), RUNNERS[mode])
    run_side_by_side(start_agent, tmp_path, cases)
