"""The login renewal rule, told sequences (cli/helm_desk/front/login_renewal.hpp): a run renews only
the login it runs on, and words are heard once.

A sequence starts with whose login the run's token is ("saved", or "given" for a token given for the
run), then one step a word:
    words   a service's sentence asks for a new login       status  a status or code refused it
    had     the renewal gave the run the saved login          none    it gave none (or a stand-in
                                                                      the user service did not name)
    line    a line of the user's went out
and the answers to the asks, one a word: "none", "renew" (the saved login, the run's own) or
"stand-in" (the saved login, used only when the user service names the run's user).
"""
import pytest

from kit.bridge_probe import load_bridge_probe

probe = load_bridge_probe()


def tell(sequence: str) -> str:
    whose, *steps = sequence.split()
    rule = probe.LoginRenewal(saved=whose == "saved")
    answers = []
    for step in steps:
        if step in ("words", "status"):
            answers.append(rule.asked(step))
        elif step in ("had", "none"):
            rule.renewed(step == "had")
        elif step == "line":
            rule.line_sent()
        else:
            raise ValueError(step)
    return " ".join(answers)


@pytest.mark.parametrize("sequence, answers", [
    # The run's own saved login: words and a status renew it.
    ("saved words", "renew"),
    ("saved status", "renew"),
    ("saved status had status had status", "renew renew renew"),  # a status always asks (the budget bounds it)
    # Words are heard once until the renewed login was used: a line went out, or a status asked.
    ("saved words had words had words", "renew none none"),
    ("saved words had line words", "renew renew"),
    ("saved words had line line words words", "renew renew none"),
    ("saved words had status had words", "renew renew renew"),
    ("saved words none words", "renew none"),  # a renewal that got nothing was still made
    ("saved line words words", "renew none"),  # a line before the words shows nothing of their renewal
    # A given token: words never renew the saved login; a status lets it stand in only.
    ("given words", "none"),
    ("given words line words", "none none"),
    ("given status", "stand-in"),
    ("given status none status", "stand-in stand-in"),  # not named as the run's user: still the given token's run
    ("given status none words", "stand-in none"),
    # Once the saved login stood in, it is the run's login.
    ("given status had words", "stand-in renew"),
    ("given status had status", "stand-in renew"),
    ("given status had words had words line words", "stand-in renew none renew"),
])
def test_the_rule_renews_only_the_run_s_login_and_hears_words_once(sequence, answers):
    assert tell(sequence) == answers
