"""End to end: a resumed thread's history replay and the query's turn after it.

The replay ends at its border: "resume_complete", its quiet time after its last message (3.0 s while
its last turn is open, 0.75 s otherwise), or, when the service binds only after the query went out,
the query's echo. Everything after the border is live, except an old turn sent again (a user's
message the replay showed, up to its end). These rows show the driver feeding that rule, whose own
table is tests/test_replay_border_rule.py: each answered well inside the run's time-out (status 0),
the replayed question never answered, and an old turn's rest that comes within the replay's quiet
time never taken for the answer.

Each test runs its rows side by side, each in a thread against its own agent and `orvelo`, so a
test takes about as long as its slowest row.
"""
import dataclasses
import sys
import unicodedata
from typing import Callable

from kit.agent_settle import settled_frames
from kit.pty_shell import PtyShell, keys
from kit.scripted_agent import close, hold, metadata, send, sleep, wait_frame, wait_query
from kit.side_by_side import side_by_side

TOKEN = "token-late-replay-0123"
ARGS = ("--token", TOKEN, "--user-id", "u-late", "--thread-id", "th-7")
NEW_ANSWER = "NEW ANSWER"
ENDED_WITHOUT_ITS_END = "No explicit complete received after idle period; returning latest output."
# The run's time-out: far past the replay's quiet time, so a row answered before it was answered at
# once, and a row that waits it out says so.
TIMEOUT = 20


def user(text):
    return {"type": "user_message", "message": text}


def agent_says(text):
    return {"type": "agent_message", "message": text}


def old_answer(n=None):
    return agent_says("OLD ANSWER" if n is None else f"OLD ANSWER {n}")


END = {"type": "complete"}
TOOL = {"type": "tool_execution", "tool_name": "shop_report", "step_index": 1, "child_index": 0}
OLD_QUESTION = {"type": "ask_message", "message_id": "m-old", "status": "called",
                "questions": [{"question": "Which shop?", "options": [{"label": "North"}]}]}
NEW_QUESTION = {"type": "ask_message", "message_id": "m-new", "status": "called",
                "questions": [{"question": "Which region?", "options": [{"label": "West"}]}]}
ANSWERED_QUESTION = {"type": "ask_message", "message_id": "m-new", "status": "answered",
                     "answers": {"Which region?": "West"}}
ANSWER = (agent_says(NEW_ANSWER), END)

# Histories with no turn end at all: one open turn, two turns, a turn whose open question is the
# replay's last message.
UNENDED = (user("old query"), old_answer())
NO_TURN_ENDS = (user("q1"), old_answer(1), user("q2"), old_answer(2))
ENDS_ON_A_QUESTION = (user("old query"), old_answer(), OLD_QUESTION)
CLOSED = (user("old query"), old_answer(), END)


def binding_first(history, *then):
    """The service binds at once and replays `history`; the query waits for the replay's border and
    goes out; then `then` is played."""
    return [[metadata(is_new=False), send(*history), wait_query(), *then]]


def late_binding(history, *then):
    """The connection stays silent, so the query goes out 3.0 s after it opened; only then does the
    service bind, replay `history` and play `then`."""
    return [[wait_query(), metadata(is_new=False), send(*history), *then]]


@dataclasses.dataclass
class Run:
    code: int
    out: str


def run_piped(agent, home, extra, stdin):
    from kit.fixtures_cli import orvelo_command, run_orvelo

    result = run_orvelo(orvelo_command(home), "--url", agent.url, *ARGS, "--plain-output", *extra, stdin=stdin,
                        timeout=90, env={"HOME": str(home), "USERPROFILE": str(home)})
    return Run(result.returncode, result.stdout + result.stderr)


def one_shot(query="new query"):
    def run(agent, home):
        return run_piped(agent, home, ("--query", query, "--timeout", str(TIMEOUT)), "")
    return run


def piped(agent, home):
    # End of input right after the line: the session ends once the line's turn has ended.
    return run_piped(agent, home, (), "new query\n")


def prompt_shell(agent, home):
    with PtyShell.start("--url", agent.url, *ARGS, env={"HOME": str(home), "USERPROFILE": str(home)}) as shell:
        shell.expect_text("> ")
        shell.send_line("new query")
        shell.expect_text(NEW_ANSWER, timeout=60)
        shell.expect_text("> ")  # the line is back once the turn has ended
        shell.send(keys.CTRL_D)
        return Run(shell.expect_exit(), shell.screen)


def answered(run):
    """The query's turn ended with its own answer, shown after everything replayed, before the time-out."""
    assert run.code == 0, run.out
    assert "Timed out" not in run.out and ENDED_WITHOUT_ITS_END not in run.out, run.out
    assert "No final answer" not in run.out, run.out
    assert run.out.rfind("OLD ANSWER") < run.out.find(NEW_ANSWER), run.out



def old_rest_not_taken(run):
    """The old turn's rest came inside the replay: history, so the query's turn waited for its own
    answer, which never came, up to the time-out."""
    assert f"Timed out waiting for complete ({TIMEOUT}s)" in run.out, run.out
    assert "rest of the old turn" in run.out and "reuse with --thread-id" not in run.out, run.out


@dataclasses.dataclass
class Row:
    script: list
    run: Callable = one_shot()
    check: Callable = answered
    # What the agent receives: the query's text, then the "type" of every other frame.
    frames: tuple = ("new query", "terminate")


def run_side_by_side(start_agent, tmp_path, rows):
    """Runs each row against its own agent, in threads; checks its outcome, and that one query went
    out and no replayed question got an answer."""
    def play(name, row):
        home = tmp_path / name
        home.mkdir()
        agent = start_agent(row.script)
        row.check(row.run(agent, home))
        frames = settled_frames(agent)
        assert [f.get("query", f["type"]) for f in frames] == list(row.frames), frames

    side_by_side(play, rows, timeout=120)


def after_the_border_rows():
    """A replay that ends by its quiet time inside an open turn: what comes after the query went out is
    live, whatever it opens with: the answer, a question (asked, answered by itself in these
    non-interactive runs), a tool call. In the interactive session too."""
    rows = {
        "no-turn-ends-then-answer": Row(binding_first(NO_TURN_ENDS, send(*ANSWER))),
        "unended-then-answer": Row(binding_first(UNENDED, send(*ANSWER))),
        "unended-then-question": Row(binding_first(UNENDED, send(NEW_QUESTION), wait_frame("ask_message"),
                                                   send(*ANSWER)),
                                     frames=("new query", "ask_message", "terminate")),
        "unended-then-tool": Row(binding_first(UNENDED, send(TOOL), sleep(1.0), send(*ANSWER))),
        # The replayed question is history: never asked, though the replay ends on it.
        "question-history-then-answer": Row(binding_first(ENDS_ON_A_QUESTION, send(*ANSWER))),
        "closed-then-answer": Row(binding_first(CLOSED, sleep(1.0), send(*ANSWER))),
        # An old turn sent again (its text the replay showed) is history up to its end; the answer
        # after it is the query's.
        "old-turn-again-then-answer": Row(binding_first(CLOSED, send(user("old query"), old_answer("AGAIN"), END),
                                                        sleep(0.5), send(*ANSWER))),
        # The first connection breaks inside the replay; the next replays the history again.
        "cut-replay-then-answer": Row([[metadata(is_new=False), send(user("old query")), close(1011, "internal")],
                                       binding_first(UNENDED, send(*ANSWER))[0]]),
        "piped-unended-then-answer": Row(binding_first(UNENDED, send(*ANSWER)), run=piped),
    }
    if sys.platform != "win32":
        rows["prompt-shell-unended-then-answer"] = Row(binding_first(UNENDED, send(*ANSWER)), run=prompt_shell)
    return rows


def test_after_the_replay_s_border_everything_is_live(start_agent, tmp_path):
    run_side_by_side(start_agent, tmp_path, after_the_border_rows())


def echo_rows():
    """The query's echo, in the spellings the service may keep it in (blanks at either end, a run of
    blank lines, another Unicode normal form, another key), or in one it respells (an inner blank),
    is no answer; the answer after it is. Also behind the user's answer to a question, and on a service
    that binds after the query went out and echoes it inside its replay: the echo ends the replay."""
    blank_line_run = "first line\n\n\n\nlast line"
    spellings = {
        "exact": ("new query", user("new query")),
        "blanks-around": ("new query", user("  new query\n")),
        "inner-blank": ("new query", user("new  query")),
        "user_query-key": ("new query", {"type": "user_message", "user_query": "new query"}),
        "blank-line-run": (blank_line_run, user("first line\n\nlast line")),
        "other-normal-form": (unicodedata.normalize("NFD", "café crème"), user("café crème")),
    }
    rows = {}
    for name, (query, echo) in spellings.items():
        rows[f"echo-{name}"] = Row(binding_first(UNENDED, send(echo), sleep(1.0), send(*ANSWER)),
                                   run=one_shot(query), frames=(query, "terminate"))
    rows["answered-question-then-echo"] = Row(binding_first(UNENDED, send(ANSWERED_QUESTION, user(" new query")),
                                                            sleep(1.0), send(*ANSWER)))
    rows["late-binding-echo-in-the-replay"] = Row(late_binding(CLOSED, sleep(0.3), send(user("new query")),
                                                               sleep(0.3), send(*ANSWER)))
    rows["late-binding-unended-echo-in-the-replay"] = Row(late_binding(UNENDED, sleep(0.3), send(user("new query ")),
                                                                       send(*ANSWER)))
    return rows


def test_an_interactive_turn_ends_at_the_history_s_turn_end(start_agent, tmp_path):
    # The service binds only after the line went out and answers inside its replay's quiet time: the
    # answer is shown as history, and its end gives the line back (an interactive turn has no time-out).
    rows = {"piped-answer-in-the-replay": Row(late_binding(CLOSED, send(*ANSWER)), run=piped)}
    if sys.platform != "win32":
        rows["prompt-shell-answer-in-the-replay"] = Row(late_binding(CLOSED, send(*ANSWER)), run=prompt_shell)
    run_side_by_side(start_agent, tmp_path, rows)


def test_the_query_s_echo_is_no_answer_and_opens_its_turn(start_agent, tmp_path):
    run_side_by_side(start_agent, tmp_path, echo_rows())


OLD_REST = agent_says("OLD ANSWER rest of the old turn")


def test_an_old_turn_s_rest_inside_the_replay_s_quiet_time_is_no_answer(start_agent, tmp_path):
    # The replay pauses inside its open turn for less than its quiet time, then sends that turn's rest
    # and end; the service never answers the query.
    rows = {f"rest-after-{pause}s": Row([[metadata(is_new=False), send(*UNENDED), sleep(pause), send(OLD_REST, END),
                                          hold()]], check=old_rest_not_taken)
            for pause in (0.8, 1.5)}
    run_side_by_side(start_agent, tmp_path, rows)
