"""The replay border's rule, told sequences against a clock of the test's own (times in ms).

The border (cli/helm_desk/driver/replay_border.hpp) is a function of what it was told: a replay
beginning and ending, the connection let go, the query going out, and each message by its kind.
A sequence is written one step a word:
    began@T  ended  gone  sent  ends?  and a message  KIND@T, KIND one of
    echo (the query's echo)  replayed (a user's message the replay showed)  user (another one)
    agent (the agent's side)  answered (a question with its answer)  neither  end (a turn's end)
and the answers, one a word: for a message, H (history), A (live, may be the answer), U (live, the
user's side: no answer), B (the replay's border: the echo ended it), E (a live turn end: the query's
turn is over); for "ends?", when the replay ends if nothing more comes, in ms, or "-" (no replay).
"""
import pytest

from kit.bridge_probe import load_bridge_probe

probe = load_bridge_probe()


def tell(sequence: str) -> str:
    border = probe.ReplayBorder()
    answers = []
    for word in sequence.split():
        step, _, ms = word.partition("@")
        now = int(ms) / 1000 if ms else 0.0
        if step == "began":
            border.replay_began(now)
        elif step == "ended":
            border.replay_ended()
        elif step == "gone":
            border.connection_gone()
        elif step == "sent":
            border.query_sent()
        elif step == "ends?":
            at = border.replay_ends_at()
            answers.append("-" if at is None else str(round(at * 1000)))
        else:
            r = border.message(step, now)
            assert not (r["history"] and (r["answer"] or r["ends_query_turn"] or r["ends_replay"])), (word, r)
            answers.append("H" if r["history"] else "B" if r["ends_replay"] else "E" if r["ends_query_turn"]
                           else "A" if r["answer"] else "U")
    return " ".join(answers)


# Where the replay ends: its border by quiet time or bound, in ms.
@pytest.mark.parametrize("sequence, answers", [
    ("ends?", "-"),
    ("began@0 ends?", "750"),                                    # nothing replayed: the short quiet
    ("began@0 user@100 ends?", "H 3100"),                        # a user's message opens a turn
    ("began@0 replayed@100 ends?", "H 3100"),
    ("began@0 echo@100 ends?", "H 3100"),                        # no query in flight: an old turn
    ("began@0 answered@100 ends?", "H 3100"),
    ("began@0 agent@100 ends?", "H 3100"),                       # a reply with no end yet
    ("began@0 user@100 agent@200 end@300 ends?", "H H H 1050"),  # the turn ended: the short quiet
    ("began@0 end@100 agent@200 ends?", "H H 3200"),
    ("began@0 user@100 neither@2000 ends?", "H H 5000"),         # neither restarts the time, keeps the turn
    ("began@0 end@100 neither@200 ends?", "H H 950"),
    ("began@0 agent@59000 ends?", "H 60000"),                    # the bound cuts the quiet time short
    ("began@0 end@59500 ends?", "H 60000"),
    ("began@0 end@59000 ends?", "H 59750"),
    ("began@0 agent@1000 began@2000 ends?", "H 2750"),           # started over: the turn forgotten
    ("began@0 began@59900 ends?", "60000"),                      # ... the bound kept
    ("began@0 ended ends?", "-"),
    ("began@0 gone ends?", "-"),
    ("sent began@0 echo@100 ends?", "B -"),                      # the query's echo is the border
])
def test_where_the_replay_ends(sequence, answers):
    assert tell(sequence) == answers


# The states a message can meet, as the steps that lead there (their own answers left out).
STATES = {
    "replaying": "began@0",
    "replaying, the query in flight": "sent began@0",
    "live": "began@0 ended",
    "an old turn sent again": "began@0 ended replayed@1",
}


# One row per state and message kind: the message's answer, then that of the agent's side right
# after it (which shows the state the message left).
@pytest.mark.parametrize("state, kind, answers", [
    ("replaying", "echo", "H H"),
    ("replaying", "replayed", "H H"),
    ("replaying", "user", "H H"),
    ("replaying", "agent", "H H"),
    ("replaying", "answered", "H H"),
    ("replaying", "neither", "H H"),
    ("replaying", "end", "H H"),
    ("replaying, the query in flight", "echo", "B A"),
    ("replaying, the query in flight", "replayed", "H H"),
    ("replaying, the query in flight", "user", "H H"),
    ("replaying, the query in flight", "agent", "H H"),
    ("replaying, the query in flight", "answered", "H H"),
    ("replaying, the query in flight", "neither", "H H"),
    ("replaying, the query in flight", "end", "H H"),
    ("live", "echo", "U A"),
    ("live", "replayed", "H H"),
    ("live", "user", "U A"),
    ("live", "agent", "A A"),
    ("live", "answered", "U A"),
    ("live", "neither", "A A"),
    ("live", "end", "E A"),
    ("an old turn sent again", "echo", "U A"),
    ("an old turn sent again", "replayed", "H H"),
    ("an old turn sent again", "user", "H H"),
    ("an old turn sent again", "agent", "H H"),
    ("an old turn sent again", "answered", "H H"),
    ("an old turn sent again", "neither", "H H"),
    ("an old turn sent again", "end", "H A"),
])
def test_each_message_by_state(state, kind, answers):
    prefix = STATES[state]
    skipped = len(tell(prefix).split())
    assert tell(f"{prefix} {kind}@10 agent@20").split()[skipped:] == answers.split()


# Sequences: a new replay or connection forgets the old turn; the query's turn ends at each live end.
@pytest.mark.parametrize("sequence, answers", [
    ("replayed@0 began@10 ended agent@20", "H A"),       # a replay began: the old turn forgotten
    ("replayed@0 gone agent@20", "H A"),                  # so does a connection let go
    ("sent gone began@0 echo@10", "H"),                   # ... and the query it carried
    ("sent began@0 user@10 agent@20 end@30 echo@40 agent@50 end@60", "H H H B A E"),
    ("agent@0 end@10 end@20", "A E E"),
    ("sent agent@0 end@10 began@20 echo@30", "A E H"),   # its end: the query is no longer in flight
])
def test_sequences(sequence, answers):
    assert tell(sequence) == answers
