"""End to end: a resumed thread whose service binds only after the query went out.

The connection stays silent, so the gate opens by itself 3.0 s after it opened and the query goes
out; only then does the service bind the thread (`is_new` false), replay its history and answer the
query (one table also binds before the gate opens). The answer may follow the history within the
replay's quiet time (0.75 s) or after it, long after it, with or without "resume_complete" between
them, behind a greeting turn or work shown first. Whatever the gap, the new turn ends with its own
answer, the replayed question is never answered and the replayed answer is never taken for the new
one: in the one-shot run, the piped interactive session and the prompt shell. A history whose last
turn has no end of its own leaves the query's turn to its own end, or to a bounded wait that says
it ended without one; so does a reply taken for the rest of such a turn, with the reply shown. A
question the reply opens with inside the replay is asked once the replay has gone quiet. A one-shot
run's answer is its own turn's: the query's echo opens that turn, the rest of an old turn never does.

Each test runs its rows side by side, each in a thread against its own agent and `orvelo`, so a
test takes about as long as its slowest row.
"""
import dataclasses
import itertools
import sys
import time
import unicodedata
from typing import Callable

import pytest

from kit.agent_settle import settled_frames
from kit.pty_shell import PtyShell, keys
from kit.scripted_agent import burst, close, complete, drop, metadata, replies, send, sleep, wait_frame, wait_query
from kit.side_by_side import side_by_side

TOKEN = "token-late-replay-0123"
ARGS = ("--token", TOKEN, "--user-id", "u-late", "--thread-id", "th-7")

# The replay's quiet times: after a replayed turn end (or with no reply shown), and after a reply
# shown without its end. The bounded wait after a replay that went quiet inside a turn.
QUIET, HARD_QUIET, BOUNDED_WAIT = 0.75, 3.0, 10.0
# The same wait after a replayed turn's end.
WAIT_AFTER_A_TURN = 30.0
# An answer this long after the history comes after anything a timer of the replay could end.
LATE = QUIET + BOUNDED_WAIT + 1.0
NEW_ANSWER = "NEW ANSWER"
ENDED_WITHOUT_ITS_END = "No explicit complete received after idle period; returning latest output."


def user(text):
    return {"type": "user_message", "message": text}


def agent_says(text):
    return {"type": "agent_message", "message": text}


def old_answer(n=None):
    return agent_says("OLD ANSWER" if n is None else f"OLD ANSWER {n}")


END = {"type": "complete"}
IDLE = {"type": "turn_state", "state": "idle"}
RESUME_COMPLETE = {"type": "resume_complete"}
THINKING = {"type": "agent_thinking", "step_index": 1, "message": "working"}
TOOL = {"type": "tool_execution", "tool_name": "shop_report", "step_index": 1, "child_index": 0}
HEARTBEAT = {"type": "heartbeat"}

OLD_TURN = (
    user("old query"),
    old_answer(),
    {"type": "ask_message", "message_id": "m-old", "status": "called",
     "questions": [{"question": "Which shop?", "options": [{"label": "North"}]}]},
    TOOL,
    END,
)


def late_binding(history, *then):
    """The service binds once the query is in, replays `history`, then plays `then`."""
    return [[wait_query(), metadata(is_new=False), send(*history), *then]]


def answer_after(gap, *, resume_complete=False, before=()):
    """Steps: "resume_complete" when asked, `before`, a pause of `gap`, then the answer and its end."""
    return ((send(RESUME_COMPLETE),) if resume_complete else ()) + tuple(before) + (
        sleep(gap), send(agent_says(NEW_ANSWER)), complete())


# ---------------------------------------------------------------------------------------- runners

@dataclasses.dataclass
class Run:
    code: int
    out: str
    elapsed: float = 0.0


def run_piped(agent, home, extra, stdin, timeout=90):
    from kit.fixtures_cli import orvelo_command, run_orvelo

    result = run_orvelo(orvelo_command(home), "--url", agent.url, *ARGS, "--plain-output", *extra, stdin=stdin,
                        timeout=timeout, env={"HOME": str(home), "USERPROFILE": str(home)})
    return Run(result.returncode, result.stdout + result.stderr)


def one_shot(timeout=40, query="new query"):
    """The one-shot run of `query` with `--timeout` (None: the default time-out, which no row waits out)."""
    def run(agent, home, until):
        limit = () if timeout is None else ("--timeout", str(timeout))
        return run_piped(agent, home, ("--query", query, *limit), "")
    return run


def piped(agent, home, until):
    # End of input right after the line: the session ends once the line's turn has ended.
    return run_piped(agent, home, (), "new query\n")


def prompt_shell(agent, home, until):
    with PtyShell.start("--url", agent.url, *ARGS, env={"HOME": str(home), "USERPROFILE": str(home)}) as shell:
        shell.expect_text("> ")
        shell.send_line("new query")
        shell.expect_text(until, timeout=90)
        shell.expect_text("> ")  # the line is back once the turn has ended
        shell.send(keys.CTRL_D)
        return Run(shell.expect_exit(), shell.screen)


MODES = {"one-shot": one_shot(), "piped": piped, "prompt-shell": prompt_shell}
if sys.platform == "win32":
    del MODES["prompt-shell"]


# ----------------------------------------------------------------------------------------- checks

def prompt_came_back_before(run, text):
    """True when the prompt shell drew its line again between the sent line and `text`."""
    shown = run.out.find(text)
    sent = run.out.rfind("> new query", 0, shown)
    return "\n> " in run.out[sent + len("> new query"):shown]


def answered(run, mode):
    """The new turn ended with its own answer, shown after everything replayed."""
    assert run.code == 0, run.out
    assert "Timed out" not in run.out and ENDED_WITHOUT_ITS_END not in run.out, run.out
    assert NEW_ANSWER in run.out, run.out
    assert max(run.out.rfind("OLD ANSWER"), run.out.rfind("GREETING")) < run.out.find(NEW_ANSWER), run.out
    if mode == "prompt-shell":
        assert not prompt_came_back_before(run, NEW_ANSWER), run.out


def ended_without_its_end(run, mode):
    """The bounded wait ended the turn, and said so: the one-shot run as its idle finish does (no reply
    was shown, so with the failure line and status 1), an interactive session with the notice."""
    assert "Timed out" not in run.out and NEW_ANSWER not in run.out, run.out
    if mode == "one-shot":
        assert run.code == 1, run.out
        assert "No final answer received." in run.out, run.out
        return
    assert run.code == 0, run.out
    assert ENDED_WITHOUT_ITS_END in run.out, run.out
    if mode == "prompt-shell":
        assert not prompt_came_back_before(run, ENDED_WITHOUT_ITS_END), run.out


def reply_taken_for_history(run, mode):
    """The reply came inside the replay and was taken for the end of a replayed turn: once the service
    has been quiet after it, the turn ends as the idle finish ends it, the reply shown. That turn's
    user's message is another text than the query, so for the one-shot run the answer it showed is
    the history's: "No final answer received." and status 1."""
    assert "Timed out" not in run.out, run.out
    assert NEW_ANSWER in run.out, run.out
    if mode == "one-shot":
        assert run.code == 1, run.out
        assert "No final answer received." in run.out and ENDED_WITHOUT_ITS_END not in run.out, run.out
        return
    assert run.code == 0, run.out
    assert run.out.find(NEW_ANSWER) < run.out.find(ENDED_WITHOUT_ITS_END), run.out
    if mode == "prompt-shell":
        assert not prompt_came_back_before(run, ENDED_WITHOUT_ITS_END), run.out


@dataclasses.dataclass
class Row:
    script: list
    mode: str
    check: Callable = answered
    run: Callable = None
    # What the agent receives: the query's text, then the "type" of every other frame.
    frames: tuple = ("new query", "terminate")

    def runner(self):
        return self.run or MODES[self.mode]


def run_side_by_side(start_agent, tmp_path, rows):
    """Runs each row against its own agent, in threads; checks its outcome, and that one query went
    out and no replayed question got an answer."""
    def play(name, row):
        home = tmp_path / name
        home.mkdir()
        agent = start_agent(row.script)
        until = ENDED_WITHOUT_ITS_END if row.check in (ended_without_its_end, reply_taken_for_history) else NEW_ANSWER
        row.check(row.runner()(agent, home, until), row.mode)
        frames = settled_frames(agent)
        assert [f.get("query", f["type"]) for f in frames] == list(row.frames), frames

    side_by_side(play, rows)


# ---------------------------------------------------------------------------------- the gap table

GAPS = (0.0, 0.3, 0.6, 1.0, 3.5)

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


# A binding that comes before the silent connection's 3.0 s opened the gate, just after, and long
# after (the query has waited out the gate and gone out meanwhile). The replay ends when the service
# says so, or by its quiet time before the answer to the new query comes.
BINDINGS_AFTER = {
    "0.5s-resume_complete": (0.5, send(RESUME_COMPLETE)),
    "3.6s-resume_complete": (3.6, send(RESUME_COMPLETE)),
    "6s-resume_complete": (6.0, send(RESUME_COMPLETE)),
    "3.6s-quiet": (3.6, sleep(2.5)),
}


def gap_rows():
    rows = {}
    for mode in ("one-shot", "piped"):
        for name, (bind_after, replay_end) in BINDINGS_AFTER.items():
            rows[f"{mode}-binding-after-{name}"] = Row(
                [[sleep(bind_after), metadata(is_new=False), send(*OLD_TURN), replay_end,
                  replies(send(agent_says(NEW_ANSWER)), complete())]], mode)
    for mode in MODES:
        for resume_complete in (False, True):
            for gap in GAPS:
                rows[f"{mode}-{'resume_complete' if resume_complete else 'quiet'}-gap-{gap}"] = Row(
                    late_binding(OLD_TURN, *answer_after(gap, resume_complete=resume_complete)), mode)
    # The answer right after the history (inside the replay's quiet time) and well after it.
    for name, history in HISTORIES.items():
        for gap in (0.0, 1.5):
            rows[f"one-shot-{name}-gap-{gap}"] = Row(late_binding(history, *answer_after(gap)), "one-shot")
    return rows


def test_answer_after_a_late_replay_ends_its_turn(start_agent, tmp_path):
    run_side_by_side(start_agent, tmp_path, gap_rows())


# ------------------------------------------------------------------- answers the replay must not cut

CLOSED_HISTORY = (user("old query"), old_answer(), END)
# A history that opens with the agent's side: a greeting turn, or a replay cut to a turn's last
# lines; then an ordinary turn.
GREETING_FIRST = (agent_says("GREETING"), END, *CLOSED_HISTORY)
CUT_FIRST = ({"type": "tool_completed", "tool_name": "shop_report", "step_index": 1, "child_index": 0},
             agent_says("GREETING tail of a cut turn"), END, *CLOSED_HISTORY)


def heartbeats(seconds):
    return tuple(step for _ in range(int(seconds)) for step in (sleep(1.0), send(HEARTBEAT)))


def uncut_rows():
    cases = {
        # The answer long after a closed history: after "resume_complete" nothing of the replay
        # ends the turn; without it the history's last turn end is not the new turn's.
        "resume_complete-late-answer": late_binding(CLOSED_HISTORY, *answer_after(LATE, resume_complete=True)),
        "quiet-late-answer": late_binding(CLOSED_HISTORY, *answer_after(LATE)),
        # Work shown within the quiet time, then a long pause: the reply under way.
        "tool-then-late-answer": late_binding(CLOSED_HISTORY, *answer_after(LATE, before=(sleep(0.2), send(TOOL)))),
        "thinking-then-late-answer": late_binding(CLOSED_HISTORY,
                                                  *answer_after(LATE, before=(sleep(0.2), send(THINKING)))),
        # The agent's side first: its end is not the new turn's, since a user's side follows it.
        "greeting-resume_complete": late_binding(GREETING_FIRST, *answer_after(0.5, resume_complete=True)),
        "greeting-quiet": late_binding(GREETING_FIRST, *answer_after(2.0)),
        "cut-replay-resume_complete": late_binding(CUT_FIRST, *answer_after(0.5, resume_complete=True)),
        "cut-replay-quiet": late_binding(CUT_FIRST, *answer_after(2.0)),
    }
    rows = {f"{mode}-{name}": Row(script, mode) for mode in MODES for name, script in cases.items()}
    # The history's last turn has no end of its own and the service shows work once the replay went
    # quiet: an interactive session's turn waits for its answer, past the end the bounded wait would
    # have made. For the one-shot run that work is the rest of the history's turn, which leaves the
    # query's turn waiting for its own: nothing of it for 10 s, and it ends without it.
    unended_then_thinking = late_binding(
        (user("old query"), old_answer()), *answer_after(BOUNDED_WAIT + 0.5, before=(sleep(HARD_QUIET + 0.5),
                                                                                     send(THINKING))))
    for mode in MODES:
        rows[f"{mode}-unended-then-thinking"] = Row(
            unended_then_thinking, mode, ended_without_its_end if mode == "one-shot" else answered)
    # Heartbeats are no sign of anything: the client drops them.
    rows["one-shot-heartbeats-then-late-answer"] = Row(
        late_binding(CLOSED_HISTORY, *answer_after(0.5, before=heartbeats(LATE))), "one-shot")
    return rows


# The history's last turn has no end of its own and nothing live follows: the turn ends after the
# bounded wait, saying so.
UNENDED_HISTORY = late_binding((user("old query"), old_answer()))


def bounded_rows():
    rows = {f"{mode}-unended-history": Row(UNENDED_HISTORY, mode, ended_without_its_end) for mode in MODES}
    # The answer and its end come within the quiet time of a replayed turn that has no end of its
    # own: they are taken for the rest of that turn. The service then falls quiet, and the new turn
    # ends as the idle finish ends it, with the answer shown; the one-shot run under its default
    # time-out too.
    for gap in (0.0, 0.3):
        script = late_binding((user("old query"), old_answer()), *answer_after(gap))
        rows[f"one-shot-taken-for-history-gap-{gap}"] = Row(script, "one-shot", reply_taken_for_history,
                                                            run=one_shot(timeout=None))
    for mode in ("piped", "prompt-shell"):
        if mode in MODES:
            rows[f"{mode}-taken-for-history"] = Row(
                late_binding((user("old query"), old_answer()), *answer_after(0.0)), mode, reply_taken_for_history)
    return rows


def test_answer_long_after_a_late_replay_is_not_cut_and_an_unended_one_says_so(start_agent, tmp_path):
    run_side_by_side(start_agent, tmp_path, {**uncut_rows(), **bounded_rows()})


# --------------------------------------------------------------------- a question inside the replay

NEW_QUESTION = {"type": "ask_message", "message_id": "m-new", "status": "called",
                "questions": [{"question": "Which region?", "options": [{"label": "West"}]}]}


def question_rows():
    """The reply opens with a question that comes inside the replay's quiet time: once the replay has
    gone quiet the question is asked (answered by itself, as every question is in these
    non-interactive runs), and the answer the service waited for brings the reply. Behind a closed
    history, and behind a history whose last turn has no end of its own."""
    histories = {"closed-history": CLOSED_HISTORY, "unended-history": (user("old query"), old_answer())}
    rows = {}
    for mode in ("one-shot", "piped"):
        for name, history in histories.items():
            script = late_binding(history, send(NEW_QUESTION), wait_frame("ask_message"),
                                  send(agent_says(NEW_ANSWER)), complete())
            rows[f"{mode}-question-{name}"] = Row(script, mode, frames=("new query", "ask_message", "terminate"),
                                                  run=one_shot(timeout=None) if mode == "one-shot" else None)
    return rows


def test_question_inside_a_late_replay_is_asked(start_agent, tmp_path):
    run_side_by_side(start_agent, tmp_path, question_rows())


# ----------------------------------------------------- the history's answer, or one tied to the query

def history_answered(run, mode):
    """The one-shot run ends as after the bounded wait: what it showed was the history's alone."""
    assert run.code == 1, run.out
    assert "No final answer received." in run.out and "Timed out" not in run.out, run.out
    assert NEW_ANSWER not in run.out, run.out


def tied_answer_shown(run, mode):
    """The replayed turn was the query's: its answer counts (status 0)."""
    assert run.code == 0, run.out
    assert "OLD ANSWER" in run.out and "No final answer" not in run.out and "Timed out" not in run.out, run.out


def tie_rows():
    """The service binds after the query, replays one turn without "resume_complete" and then says
    nothing more (an answer 35 s later is past the 30 s wait). What that turn showed is the one-shot
    query's answer only when its user's message is the query's text, compared as shown (stripped,
    whichever key carries it); under any other text it is the history's: status 1, never the old
    answer passed off as the new one. A turn with no end of its own (the 10 s wait) likewise."""
    other_texts = {
        "old-query": user("old query"), "punctuated": user("new query!"), "upper-case": user("NEW QUERY"),
        "inner-blank": user("new  query"), "part-of-it": user("new"), "empty": user(""),
        "user_query-key": {"type": "user_message", "user_query": "old query"},
    }
    query_texts = {
        "same": user("new query"), "blank-around": user("  new query\n"),
        "user_query-key": {"type": "user_message", "user_query": "new query"},
        "user_message-key": {"type": "user_message", "message": "", "user_message": "new query"},
    }
    rows = {}
    for name, side in other_texts.items():
        rows[f"other-text-{name}"] = Row(late_binding((side, old_answer(), END)), "one-shot", history_answered,
                                         run=one_shot(timeout=None))
    rows["other-text-unended"] = Row(late_binding((user("old query"), old_answer())), "one-shot",
                                     history_answered, run=one_shot(timeout=None))
    for name, side in query_texts.items():
        rows[f"query-text-{name}"] = Row(late_binding((side, old_answer(), END)), "one-shot", tied_answer_shown,
                                         run=one_shot(timeout=None))
    rows["query-text-unended"] = Row(late_binding((user("new query"), old_answer())), "one-shot",
                                     tied_answer_shown, run=one_shot(timeout=None))
    # The query as the service keeps it: in another Unicode normal form, or with a run of blank lines
    # that the text shown collapses; both sides are compared as shown.
    blank_line_run = "first line\n\n\n\nlast line"
    kept_forms = {"other-normal-form": (unicodedata.normalize("NFD", "café crème"), "café crème"),
                  "blank-line-run": (blank_line_run, blank_line_run)}
    for name, (query, kept) in kept_forms.items():
        rows[f"query-text-{name}"] = Row(late_binding((user(kept), old_answer(), END)), "one-shot", tied_answer_shown,
                                         run=one_shot(timeout=None, query=query), frames=(query, "terminate"))
    rows.update(history_again_rows())
    return rows


def history_again_rows():
    """The replay went quiet with no "resume_complete", so nothing marks where the history stops; the
    service then sends an old turn again (on its own, after a new binding, after a long quiet, with a
    question in it; or once the query held at the gate went out): a user's message of another text
    opens a turn of the history, so the one-shot run ends "No final answer received." (status 1) at
    once, its question unanswered. The query's own text sent back before the answer is no history."""
    again = (user("old query"), OLD_TURN[2], old_answer("AGAIN"), END)
    rows = {
        "again-after-quiet": late_binding(CLOSED_HISTORY, sleep(2.0), send(*again)),
        "again-after-a-new-binding": late_binding(CLOSED_HISTORY, sleep(2.0), metadata(is_new=False), send(*again)),
        "again-after-a-long-quiet": late_binding(CLOSED_HISTORY, sleep(HARD_QUIET + 1.0), send(*again)),
        "again-after-an-unended-history": late_binding((user("old query"), old_answer()), sleep(HARD_QUIET + 1.0),
                                                       send(*again)),
        "again-once-the-held-query-went-out": [[metadata(is_new=False), send(*CLOSED_HISTORY), wait_query(),
                                                sleep(0.5), send(*again)]],
    }
    checked = {f"history-{name}": Row(script, "one-shot", history_answered, run=one_shot(timeout=None))
               for name, script in rows.items()}
    checked["echoed-query-after-quiet"] = Row(
        late_binding(CLOSED_HISTORY, sleep(2.0), send(user("new query"), agent_says(NEW_ANSWER)), complete()),
        "one-shot")
    return checked


def test_a_one_shot_answer_counts_only_when_its_turn_is_the_query_s(start_agent, tmp_path):
    run_side_by_side(start_agent, tmp_path, tie_rows())


# --------------------------------------------------------------------------- a replay that never ends

# The longest a replay holds the session, however steadily its history comes.
REPLAY_BOUND = 60.0
ENDLESS = 100.0  # past the bound, and past the end of every row


def endless_history(seconds, *, then=(), questions=False):
    """History for `seconds` and more: turns of other texts with their answers (and a question each),
    0.5-2.5 s apart, never an end nor "resume_complete", never quiet for the replay's quiet time; then
    the steps `then`."""
    gaps = itertools.cycle((0.5, 1.5, 2.5, 1.0, 2.0, 0.5))
    steps, elapsed = [], 0.0
    for n in itertools.count():
        question = ({**OLD_TURN[2], "message_id": f"m-old-{n}"},) if questions else ()
        for message in (user(f"old query {n}"), old_answer(n), *question, TOOL):
            gap = next(gaps)
            steps += [send(message), sleep(gap)]
            elapsed += gap
        if elapsed >= seconds:
            return (*steps, *then)


def timed(runner):
    def run(agent, home, until):
        started = time.monotonic()
        return dataclasses.replace(runner(agent, home, until), elapsed=time.monotonic() - started)
    return run


def ended_by_the_bound(check):
    """`check`, and the run ended once the replay's bound had passed, not long after."""
    def checked(run, mode):
        check(run, mode)
        assert REPLAY_BOUND - 1 < run.elapsed < REPLAY_BOUND + 20, run.elapsed
    return checked


def piped_session_ended(run, mode):
    """The held line went out at the bound; the next turn of the history ended its turn, saying so,
    and the "/exit" or end of input behind it took effect."""
    assert run.code == 0, run.out
    assert ENDED_WITHOUT_ITS_END in run.out and "Not sent" not in run.out, run.out


def piped_with(stdin):
    def run(agent, home, until):
        return run_piped(agent, home, (), stdin)
    return run


def endless_rows():
    """The service replays the thread's history for ever. Once the replay's bound has passed it ends as
    a quiet replay does: the one-shot query held at the gate goes out (or the one in flight is settled),
    and what keeps coming is followed by its turns: a turn of another text is the history's, so the
    one-shot run ends "No final answer received." (status 1), never waiting out its time-out; a turn of
    the query's own text the replay stopped in brings the query's answer (status 0). A piped session's
    line goes out and the "/exit" or end of input behind it ends the session."""
    with_questions = [[metadata(is_new=False), *endless_history(ENDLESS, questions=True)]]
    tied = (send(user("new query")), *(step for _ in range(8) for step in (sleep(2.0), send(TOOL))),
            send(agent_says(NEW_ANSWER)), complete())
    one_shot_run = timed(one_shot(timeout=None))
    endless = [[metadata(is_new=False), *endless_history(ENDLESS)]]
    return {
        "one-shot-binding-first": Row(endless, "one-shot", ended_by_the_bound(history_answered), run=one_shot_run),
        "one-shot-late-binding": Row([[wait_query(), metadata(is_new=False), *endless_history(ENDLESS)]], "one-shot",
                                     ended_by_the_bound(history_answered), run=one_shot_run),
        # The query's own turn opens 4-6 s before the bound; its answer comes some 10 s after it.
        "one-shot-late-binding-query-s-turn": Row(
            [[wait_query(), metadata(is_new=False), *endless_history(REPLAY_BOUND - 6.0, then=tied)]], "one-shot",
            answered, run=one_shot_run),
        "piped-line-then-exit": Row(endless, "piped", ended_by_the_bound(piped_session_ended),
                                    run=timed(piped_with("new query\n/exit\n"))),
        "piped-line-then-end-of-input": Row(endless, "piped", ended_by_the_bound(piped_session_ended),
                                            run=timed(piped_with("new query\n"))),
        # What keeps coming after the bound is shown as history: its questions are never answered.
        "one-shot-questions": Row(with_questions, "one-shot", ended_by_the_bound(history_answered), run=one_shot_run),
        "piped-questions": Row(with_questions, "piped", ended_by_the_bound(piped_session_ended),
                               run=timed(piped_with("new query\nsecond\n/exit\n")),
                               frames=("new query", "second", "terminate")),
    }


@pytest.mark.timeout(240)
def test_a_replay_that_never_ends_ends_at_its_bound(start_agent, tmp_path):
    run_side_by_side(start_agent, tmp_path, endless_rows())


# --------------------------------------------------------------- the query's own turn after a replay

OLD_REST = agent_says("OLD ANSWER rest of the old turn")
CUT = "Connection lost before the turn completed."


def binding_first(history, *then):
    """The service binds at once and replays `history`; the query waits for the replay to go quiet and
    goes out; then `then` is played."""
    return [[metadata(is_new=False), send(*history), wait_query(), *then]]


def old_rest_shown_as_history(run, mode):
    """The rest of the turn the replay left open is the history's: shown, never the query's answer, so
    the one-shot run ends "No final answer received." (status 1)."""
    history_answered(run, mode)
    assert "rest of the old turn" in run.out, run.out


def cut_inside_the_old_turn(run, mode):
    """The connection went while the old turn's rest came: the query's turn was cut (status 1)."""
    assert run.code == 1 and CUT in run.out and NEW_ANSWER not in run.out, run.out


def answer_without_its_end(run, mode):
    """The query's turn ended at the next turn's user's message: its answer is the run's last output."""
    assert run.code == 0 and run.out.rstrip().endswith(NEW_ANSWER), run.out


def rich_one_shot(*extra):
    """The one-shot run on a terminal, where its output is rich (a user's message shows)."""
    def run(agent, home, until):
        with PtyShell.start("--url", agent.url, *ARGS, "--query", "new query", *extra,
                            env={"HOME": str(home), "USERPROFILE": str(home)}) as shell:
            return Run(shell.expect_exit(timeout=60), shell.screen)
    return run


def own_turn_rows():
    """After a replay that went quiet with no "resume_complete", the query's turn is its own: the echo
    of the query (whatever its spelling, alone or in one burst with the answer, after a pause, on a
    service that binds before or after the query) opens it, and so does an answer after the old turn's
    end; the rest of a turn the replay left open is the history's, however long it pauses first, also
    on a connection that replaced one cut inside that turn."""
    echoes = {
        "exact": user("new query"),
        "doubled-blank": user("new  query"),
        "attachments-block": user("new query\n\n[attachments: none]"),
        "user_query-key": {"type": "user_message", "user_query": "new query"},
    }
    rows = {}
    for name, echo in echoes.items():
        rows[f"echo-{name}"] = Row(binding_first(CLOSED_HISTORY, send(echo), sleep(2.0),
                                                 send(agent_says(NEW_ANSWER)), complete()), "one-shot")
    answer = (agent_says(NEW_ANSWER), END)
    rows.update({
        "echo-same-burst": Row(binding_first(CLOSED_HISTORY, burst(user("new query"), *answer)), "one-shot"),
        # A history that stops inside the agent's side (a greeting with no end): the query went out
        # after it, so its respelled echo still opens the query's turn.
        "echo-after-an-open-greeting": Row(binding_first((agent_says("GREETING"),), send(user("new  query")),
                                                         sleep(1.0), send(*answer)), "one-shot"),
        "echo-after-an-open-old-turn": Row(binding_first((user("old query"), old_answer()), sleep(0.5),
                                                         burst(user("new query"), *answer)), "one-shot"),
        "echo-late-binding-after-the-quiet": Row(late_binding(CLOSED_HISTORY, sleep(2.0), send(user("new  query")),
                                                              sleep(2.0), send(*answer)), "one-shot"),
        "echo-late-binding-in-the-replay": Row(late_binding((*CLOSED_HISTORY, user("new query")), sleep(2.0),
                                                            send(*answer)), "one-shot"),
        # "resume_complete" after the old turn's rest is the border: the answer after it is the query's,
        # however long it takes.
        "border-after-the-old-rest": Row(binding_first((user("old query"),), sleep(0.5),
                                                       send(OLD_REST, RESUME_COMPLETE), sleep(WAIT_AFTER_A_TURN + 1.5),
                                                       send(*answer)), "one-shot", run=one_shot(timeout=80)),
        "answer-after-the-old-turn-s-end": Row(binding_first((user("old query"),), sleep(1.0), send(OLD_REST, END),
                                                             sleep(1.0), send(*answer)), "one-shot"),
    })
    # The old turn's rest after pauses of about 0.8 to 3 s since the replay (the query went out 0.75 s
    # in), with the service binding before the query and after it.
    for pause in (0.05, 1.0, 2.2):
        rows[f"old-rest-after-{pause}s"] = Row(binding_first((user("old query"),), sleep(pause), send(OLD_REST, END)),
                                               "one-shot", old_rest_shown_as_history, run=one_shot(timeout=None))
    for pause in (1.0, 3.0):
        rows[f"old-rest-late-binding-after-{pause}s"] = Row(
            late_binding((user("old query"),), sleep(pause), send(OLD_REST, END)), "one-shot",
            old_rest_shown_as_history, run=one_shot(timeout=None))
    rows["old-rest-after-a-shown-answer"] = Row(
        binding_first((user("old query"), old_answer()), sleep(1.0), send(OLD_REST, IDLE, END)), "one-shot",
        old_rest_shown_as_history, run=one_shot(timeout=None))
    # The first connection breaks inside the old turn; the next replays it again and sends its rest.
    rows["old-rest-after-a-cut-replay"] = Row(
        [[metadata(is_new=False), send(user("old query")), close(1011, "internal error")],
         binding_first((user("old query"),), sleep(1.0), send(OLD_REST, END))[0]], "one-shot",
        old_rest_shown_as_history, run=one_shot(timeout=None))
    # A user's message of another text once the query's turn has shown its answer opens another turn:
    # the query's turn ends there, without its own end, its answer shown and never replaced by that
    # turn's.
    rows["another-turn-after-the-answer"] = Row(
        binding_first(CLOSED_HISTORY, send(user("new query"), agent_says(NEW_ANSWER)), sleep(1.0),
                      send(user("someone else's query"), agent_says("OTHER ANSWER"), END)), "one-shot",
        answer_without_its_end, run=one_shot(timeout=None))
    # Rich output, where a user's message shows: the echo alone is no answer, so the idle finish after
    # it is "No final answer received.".
    if sys.platform != "win32":
        rows["echo-alone-rich-output"] = Row(
            binding_first(CLOSED_HISTORY, send(user("new query"))), "one-shot", history_answered,
            run=rich_one_shot("--non-interactive", "--idle-finish-seconds", "2"))
    rows["cut-inside-the-old-rest"] = Row(binding_first((user("old query"),), sleep(0.5), send(OLD_REST), drop()),
                                          "one-shot", cut_inside_the_old_turn, frames=("new query",))
    return rows


def test_a_one_shot_answer_is_its_own_turn_s(start_agent, tmp_path):
    run_side_by_side(start_agent, tmp_path, own_turn_rows())
