"""End to end: a run renews only the login it runs on.

Each shape of what asks for a new login (a close reason's words, a 4401 close, the agent's handshake
refused with 401, an upload refused with 401, an upload's 403 with and without words, the account
lookup's words, and a reconnect's handshake refused with 401, which renews nothing) meets each login a
run may have: the saved login alone; a token given for the run with a saved login of the same user, or
of another user (given in the environment too); a given token equal to the saved one; a given token
and no saved login. Words renew only the run's own saved login. A status lets the saved
login stand in for a given token only when the user service names it as the run's user; otherwise
the given token's own failure stands. Every row checks the refreshes, the token and user id of every
handshake and upload, and the credentials file byte for byte; no token of the saved login reaches
the agent or the file service unless the run goes on with it.

The rows of a shape run side by side (kit/side_by_side.py): a shape takes about as long as its
slowest row, whose reconnect waits out the program's back-off.
"""
import dataclasses
import json
import subprocess

import pytest

from kit.child_process import running
from kit.file_service import Reply as FileReply
from kit.fixtures_cli import child_environment
from kit.process_output import ProcessOutput
from kit.saved_login import save_login
from kit.scripted_agent import close, complete, metadata, reject, replies, send, wait_query
from kit.side_by_side import Worlds, side_by_side
from kit.user_service import fail

REFRESH = "web/oauth/refresh.do"
VALIDATE = "api/user/validUserToken.do"
GET_USER = "web/user/getUser.do"
REFUSED = "Authentication failed."
UPLOAD_FAILED = "failed to upload attachments:"
ANSWER = {"type": "agent_message", "message": "Spend peaked on Tuesday."}
ECHO = replies(send(lambda conn: {"type": "agent_message", "message": f"echo: {conn.last_query['query']}"}),
               complete())
USER = "u-1"

# Whose login the run has: (a saved login's user or None, where a token is given: "" (none), "flag"
# (--token) or "env" (ORVELO_AUTH_TOKEN), whether the given token is the saved login's).
LOGINS = {
    "saved-login-only": ("u-1", "", False),
    "given-token-saved-login-of-the-user": ("u-1", "flag", False),
    "given-token-saved-login-of-another-user": ("u-2", "flag", False),
    "environment-token-saved-login-of-another-user": ("u-2", "env", False),
    "given-token-equal-to-the-saved-login": ("u-1", "flag", True),
    "given-token-no-saved-login": (None, "flag", False),
}


@dataclasses.dataclass
class Shape:
    by_status: bool              # a status asks (else words, or nothing)
    asks: bool = True            # anything asks at all
    interactive: bool = False    # two piped lines, the loss between them
    agent: list = None           # the agent's script
    upload: FileReply = None     # the first upload's reply
    account: dict = None         # every account lookup's reply
    # (handshakes, uploads) when the run goes on with the renewed login, and when it does not: each a
    # list of "run" (the run's first token) or "renewed" (the saved login renewed).
    used: tuple = ()
    kept: tuple = ()
    fails_unless_used: str = ""  # the line of the run's failure when the renewed login is not used


CLOSE_THEN_ECHO = [[metadata(thread_id="t-renew"), wait_query(), None], [metadata(is_new=False), ECHO]]


def closing_with(frame):
    script = [list(step) for step in CLOSE_THEN_ECHO]
    script[0][2] = frame
    return script


ONE_ANSWER = [[metadata(), replies(send(ANSWER), complete())]]

SHAPES = {
    "close-words": Shape(by_status=False, interactive=True, agent=closing_with(close(1008, "token expired")),
                         used=(["run", "renewed"], []), kept=(["run", "run"], [])),
    # The reason's words ask too: one renewal, by the code.
    "close-4401": Shape(by_status=True, interactive=True, agent=closing_with(close(4401, "token expired")),
                        used=(["run", "renewed"], []), kept=(["run"], []), fails_unless_used=REFUSED),
    "handshake-401": Shape(by_status=True, agent=[[reject(401)]] * 3 + ONE_ANSWER,
                           used=(["run"] * 3 + ["renewed"], []), kept=(["run"] * 3, []), fails_unless_used=REFUSED),
    "upload-401": Shape(by_status=True, agent=ONE_ANSWER, upload=FileReply(status=401, body=b"who are you"),
                        used=(["run"], ["run", "renewed"]), kept=(["run"], ["run"]), fails_unless_used=UPLOAD_FAILED),
    "upload-403-words": Shape(by_status=False, agent=ONE_ANSWER,
                              upload=FileReply(status=403, body=b"token expired", content_type="text/plain"),
                              used=(["run"], ["run", "renewed"]), kept=(["run"], ["run"]),
                              fails_unless_used=UPLOAD_FAILED),
    "upload-403": Shape(by_status=False, asks=False, agent=ONE_ANSWER,
                        upload=FileReply(status=403, body=b"file type not allowed", content_type="text/plain"),
                        kept=(["run"], ["run"]), fails_unless_used=UPLOAD_FAILED),
    "account-words": Shape(by_status=False, agent=ONE_ANSWER, account=fail(500, "token expired"),
                           used=(["renewed"], []), kept=(["run"], [])),
    # A reconnect's handshakes (the client's three attempts) refused: the session ends in the login's
    # words, whatever the login.
    "reconnect-handshake-401": Shape(by_status=True, asks=False, interactive=True,
                                     agent=closing_with(close(1011, "internal error"))[:1] + [[reject(401)]],
                                     kept=(["run"] * 4, []), fails_unless_used=REFUSED),
}


def play_row(world, start_agent, shape, login):
    saved_user, given, equal = LOGINS[login]
    users = world.users
    saved = save_login(world.home, users, saved_user) if saved_user else None
    token = saved.access if saved and (equal or not given) else users.issue_tokens(USER)[0]
    runs_on_saved = saved is not None and (equal or not given)
    if shape.account:
        users.script(GET_USER, shape.account)
    if shape.upload:
        world.files.reply(shape.upload)
    agent = start_agent(shape.agent)
    args = ["--url", agent.url, *(["--token", token] if given == "flag" else [])]
    env = {"ORVELO_AUTH_TOKEN": token} if given == "env" else None
    if shape.upload:
        attachment = world.home / "report.csv"
        attachment.write_text("a,b\n")
        args += ["--attachment", str(attachment), "--file-api-url", world.files.base_url]
    if shape.interactive:
        result = world.orvelo(*args, stdin="first\nsecond\n", timeout=60, env=env)
    else:
        result = world.orvelo(*args, "--query", "q", "--timeout", "20", timeout=60, env=env)

    # Words renew the run's own saved login; a status renews any saved login, which then stands in
    # only for the run's user.
    renews = shape.asks and saved is not None and (shape.by_status or runs_on_saved)
    used = renews and saved_user == USER
    refreshes = users.requests_to(REFRESH)
    assert [r.json()["refreshToken"] for r in refreshes] == ([saved.refresh] if renews else []), result
    renewed = saved.now()["accessToken"] if renews else None
    tokens = {"run": token, "renewed": renewed}
    handshakes, uploads = shape.used if used else shape.kept
    assert [c.params.get("userToken") for c in agent.connections] == [tokens[t] for t in handshakes], result
    assert [c.params.get("user_id") for c in agent.connections] == [USER] * len(handshakes)
    assert [u.header("x-user-token") for u in world.files.uploads] == [tokens[t] for t in uploads], result
    assert [u.header("x-user-id") for u in world.files.uploads] == [USER] * len(uploads)
    # Only the user service saw a renewed login that was not used: the refresh and the check of its user.
    if renews and not used:
        checks = [r.json()["orveloToken"] for r in users.requests_to(VALIDATE)]
        assert renewed in checks and renewed not in json.dumps(agent.frames), result
    if saved is None:
        assert not (world.home / ".orvelo" / "auth.json").exists()
    elif not renews:
        assert saved.path.read_text() == saved.text
    else:
        assert saved.now()["refreshToken"] not in (saved.refresh, "") and renewed != saved.access
    failed = shape.fails_unless_used and not used
    if failed:
        assert result.returncode == 1 and shape.fails_unless_used in result.stdout, result
        assert [f["query"] for f in agent.frames_of("query")] == (["first"] if shape.interactive else []), result
    else:
        assert result.returncode == 0 and REFUSED not in result.stdout, result
        assert ("echo: second" if shape.interactive else "Spend peaked on Tuesday.") in result.stdout, result


@pytest.mark.parametrize("shape", SHAPES)
def test_a_run_renews_only_the_login_it_runs_on(start_agent, tmp_path, shape):
    with Worlds(tmp_path) as worlds:
        side_by_side(lambda login, _: play_row(worlds.new(login), start_agent, SHAPES[shape], login), LOGINS)


# ------------------------------------------------------------------------------ words heard once
# A service that closes every connection with words that ask: a renewal they asked for is made once
# until a line of the user's went out on the renewed login. An idle session renews once however often
# it loses its connection; a line after each loss allows one renewal per line. Its reconnects wait
# out the back-off (1.5 s each, as every connection carries a message and renews the budget).

HELLO = {"type": "agent_message", "message": "hello"}
WORDS = close(1008, "token expired")
CLOSED = "The service closed each connection right after it opened."
# About 20 s of an idle session losing its connection, by the connections it makes.
IDLE_CONNECTIONS = 13


ECHO_ONCE = send(lambda conn: {"type": "agent_message", "message": f"echo: {conn.last_query['query']}"})


def left_open(world, args):
    """The program run piped, its input left open until the test closes it (kit.child_process)."""
    return running([*world.command, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                   text=True, env=child_environment(world.env))


def idle(world, start_agent, given):
    saved = save_login(world.home, world.users, USER)
    token = world.users.issue_tokens(USER)[0] if given else saved.access
    agent = start_agent([[metadata(), send(HELLO), WORDS]])
    with left_open(world, ["--url", agent.url, *(["--token", token] if given else [])]) as proc:
        output = ProcessOutput(proc)
        agent.wait_connections(IDLE_CONNECTIONS, timeout=90)
        proc.stdin.close()
        code, out, err = output.finish(timeout=30)
    assert code == 0 and "Traceback" not in err, (out, err)
    tokens = [c.params["userToken"] for c in agent.connections]
    if given:
        assert world.users.requests_to(REFRESH) == [] and saved.path.read_text() == saved.text
        assert set(tokens) == {token}
    else:
        assert len(world.users.requests_to(REFRESH)) == 1, out
        renewed = saved.now()["accessToken"]
        assert tokens[0] == token and set(tokens[1:]) == {renewed} != {token}


def a_line_after_each_loss(world, start_agent, _):
    saved = save_login(world.home, world.users, USER)
    line_then_words = [metadata(), wait_query(), ECHO_ONCE, complete(), WORDS]
    agent = start_agent([line_then_words] * 3 + [[metadata(), send(HELLO), WORDS], [metadata()]])
    with left_open(world, ["--url", agent.url]) as proc:
        output = ProcessOutput(proc)
        for n in range(1, 4):
            agent.wait_connections(n)
            proc.stdin.write(f"line {n}\n")
            proc.stdin.flush()
            output.wait_for(f"echo: line {n}")
        agent.wait_connections(5)  # the fourth connection was lost idle
        proc.stdin.close()
        code, out, err = output.finish(timeout=30)
    assert code == 0 and "Traceback" not in err, (out, err)
    refreshes = world.users.requests_to(REFRESH)
    assert len(refreshes) == 3, out  # one per line, none for the idle loss
    tokens = [c.params["userToken"] for c in agent.connections]
    assert tokens[0] == saved.access and len(set(tokens[:4])) == 4 and tokens[4] == tokens[3]
    assert tokens[4] == saved.now()["accessToken"]


def words_on_the_loss_that_gives_up(world, start_agent, _):
    # Three connections carry nothing and close without words: the fourth loss uses the budget up, and
    # its words ask for nothing, as no reconnect follows.
    saved = save_login(world.home, world.users, USER)
    agent = start_agent([[metadata(), close(1011, "internal error")]] * 3 + [[metadata(), WORDS]])
    with left_open(world, ["--url", agent.url]) as proc:
        code, out, err = ProcessOutput(proc).finish(timeout=60)
    assert CLOSED in out and "Traceback" not in err, (out, err)
    assert len(agent.connections) == 4
    assert world.users.requests_to(REFRESH) == [] and saved.path.read_text() == saved.text


HEARD_ONCE = {
    "idle-saved-login": (idle, False),
    "idle-given-token": (idle, True),
    "a-line-after-each-loss": (a_line_after_each_loss, None),
    "words-on-the-loss-that-gives-up": (words_on_the_loss_that_gives_up, None),
}


def test_words_are_heard_once_until_a_line_goes_out(start_agent, tmp_path):
    with Worlds(tmp_path) as worlds:
        side_by_side(lambda name, row: row[0](worlds.new(name), start_agent, row[1]), HEARD_ONCE)
