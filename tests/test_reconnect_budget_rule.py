"""The reconnect budget's rule, told sequences against a clock of the test's own (times in ms).

The budget (cli/helm_desk/driver/reconnect_budget.hpp) is a function of what it was told: each
connection opening, its gate opening (`ready`) and closing again (`held`), a live message of the
conversation (`carried`), the user's line waiting, going out or dropped, and each loss at a time.
The driver's default settings are three attempts of 1.5 s doubling: the longest back-off is 6 s.

A sequence is written one step a word:
    open  ready@T  held  carried  waits@T  sent  dropped  lost@T  replaying@T (lost during a replay)
    refused@T (lost by a close that refused the login)  renewed / not-renewed (a new login had or not)
and the answers to the losses and logins, one a word: the reconnect's attempt number, "login" (renew
the login first), or the words of giving up: "closed", "history", "refused".
"""
import pytest

from kit.bridge_probe import load_bridge_probe

probe = load_bridge_probe()

# Three connections that carried nothing: the budget is used up, and a fourth loss that counts ends it.
USED_UP = "lost@0 lost@0 lost@0"
GIVE_UP_WORDS = {"closed after opening": "closed", "history not replayed": "history", "login refused": "refused"}


def tell(budget, sequence: str) -> str:
    answers = []

    def answer(verdict):
        if verdict[0] == "reconnect":
            _, attempt, backoff = verdict
            assert backoff == budget.backoff_for(attempt), verdict
            answers.append(str(attempt))
        elif verdict[0] == "renew login first":
            answers.append("login")
        else:
            answers.append(GIVE_UP_WORDS[verdict[1]])

    for word in sequence.split():
        step, _, ms = word.partition("@")
        now = int(ms) / 1000 if ms else None
        if step == "open":
            budget.opening()
        elif step == "ready":
            budget.ready(now)
        elif step == "held":
            budget.held()
        elif step == "carried":
            budget.carried()
        elif step == "waits":
            budget.line_waits(now)
        elif step == "sent":
            budget.line_sent()
        elif step == "dropped":
            budget.line_dropped()
        elif step in ("lost", "replaying", "refused"):
            answer(budget.lost(now, during_replay=step == "replaying", login_refused=step == "refused"))
        elif step in ("renewed", "not-renewed"):
            answer(budget.login_renewed(step == "renewed"))
        else:
            raise ValueError(word)
    return " ".join(answers)


@pytest.mark.parametrize("sequence, answers", [
    # What a connection did renews the budget, or the loss counts.
    (f"{USED_UP} open lost@10", "1 2 3 closed"),
    (f"{USED_UP} open carried lost@10", "1 2 3 1"),
    (f"{USED_UP} open ready@1000 lost@7000", "1 2 3 1"),         # ready for the longest back-off
    (f"{USED_UP} open ready@1000 lost@6999", "1 2 3 closed"),    # a millisecond short of it
    (f"{USED_UP} open ready@1000 ready@4000 lost@7000", "1 2 3 1"),  # the gate's first opening counts
    (f"{USED_UP} open ready@0 held lost@7000", "1 2 3 closed"),  # a replay started over: held since
    (f"{USED_UP} open ready@0 held ready@2000 lost@7000", "1 2 3 closed"),
    # A connection opened (a reconnect, "/new", "/resume") forgets what the one before did.
    (f"{USED_UP} carried open lost@10", "1 2 3 closed"),
    (f"{USED_UP} ready@0 open lost@7000", "1 2 3 closed"),
    # ... and so does a loss: each connection is judged by what happened on it alone.
    ("lost@0 lost@0 open carried lost@1 lost@2 lost@3 lost@4", "1 2 1 2 3 closed"),
    ("lost@0 lost@0 open ready@0 lost@7000 lost@14000 lost@14001 lost@14002", "1 2 1 2 3 closed"),
    # While the user's line waits, only its going out renews.
    (f"{USED_UP} waits@0 open ready@10 carried lost@20", "1 2 3 closed"),
    (f"{USED_UP} waits@0 open sent lost@20", "1 2 3 1"),
    (f"{USED_UP} waits@0 sent lost@10 lost@11 lost@12 carried lost@13", "1 2 3 1 2 3 1"),  # live messages carry again
    (f"{USED_UP} waits@0 dropped carried lost@10", "1 2 3 1"),
    (f"{USED_UP} waits@0 dropped lost@10", "1 2 3 closed"),
    # ... and a ready stretch counts only up to the moment the line began to wait.
    (f"{USED_UP} open ready@0 waits@6000 lost@9000", "1 2 3 1"),
    (f"{USED_UP} open ready@0 waits@5999 lost@60000", "1 2 3 closed"),
    (f"{USED_UP} open ready@0 waits@1000 waits@7000 lost@8000", "1 2 3 closed"),  # it waits since its first word
    # A close that refused the login renews only by staying ready, and a new login comes first.
    (f"{USED_UP} open carried refused@10", "1 2 3 refused"),
    (f"{USED_UP} open ready@0 refused@6000 renewed", "1 2 3 login 1"),
    ("refused@0 not-renewed", "login refused"),
    ("refused@0 renewed refused@1 renewed refused@2 renewed refused@3", "login 1 login 2 login 3 refused"),
    # The words of giving up follow the connections counted since the last renewal.
    ("replaying@0 replaying@1 replaying@2 replaying@3", "1 2 3 history"),
    ("lost@0 replaying@1 replaying@2 replaying@3", "1 2 3 closed"),
    ("replaying@0 replaying@1 replaying@2 lost@3", "1 2 3 closed"),
    ("lost@0 carried replaying@1 replaying@2 replaying@3 replaying@4", "1 1 2 3 history"),
])
def test_the_budget_answers_each_loss_by_what_its_connection_did(sequence, answers):
    assert tell(probe.ReconnectBudget(3, 1.5), sequence) == answers


@pytest.mark.parametrize("attempts, backoff, backoffs, longest", [
    (3, 1.5, [1.5, 3.0, 6.0], 6.0),
    (1, 2.0, [2.0], 2.0),
    (0, 1.5, [], 1.5),  # no reconnect at all: the longest is still the first back-off
])
def test_each_reconnect_in_a_row_waits_twice_as_long(attempts, backoff, backoffs, longest):
    budget = probe.ReconnectBudget(attempts, backoff)
    assert [budget.backoff_for(n) for n in range(1, attempts + 1)] == backoffs
    assert budget.longest_backoff() == longest
    assert tell(budget, " ".join(["lost@0"] * (attempts + 1))) == " ".join([*map(str, range(1, attempts + 1)),
                                                                              "closed"])


def test_a_budget_not_yet_set_allows_no_reconnect():
    # The driver's budget before start-up sets it from the agent link's settings.
    assert tell(probe.ReconnectBudget(), "open carried lost@0") == "closed"
