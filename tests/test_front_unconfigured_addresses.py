"""A deployment whose service addresses are not configured: the built-in addresses are placeholders
under the reserved ".invalid" domain, and a run never asks a name server about them. A run that
cannot go on without one stops with one line naming that address and how to set it; a step the run
can do without (the token check, an upload) fails as it would with the service down.

Every run here goes through a resolver stand-in (a sitecustomize on PYTHONPATH) that records each
host name the program looks up and answers only the names a test lists, with 127.0.0.1: nothing is
ever asked of the machine's own resolver.
"""
import pathlib

import pytest

from kit.agent_settle import settled_frames
from kit.scripted_agent import complete, metadata, replies, send
from kit.site_patch import site_patch_env

ANSWER = {"type": "agent_message", "message": "Spend peaked on Tuesday."}
# Every variable that names a service address or picks the table of built-in ones.
ADDRESS_VARIABLES = ("ORVELO_OAUTH_BASE_URL", "USER_API_ROOT", "ORVELO_FRONTEND", "HELM_DESK_URL",
                     "HELM_DESK_FILE_API_URL", "ORVELO_ENV")

_STAND_IN = '''\
import ipaddress
import socket

_LOG = {log!r}
_LOCAL = {local!r}
_real_getaddrinfo = socket.getaddrinfo


def _is_address(host):
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


def _name_of(host):
    """The host name to record, or None for an address (or no host), which no name server sees."""
    if isinstance(host, (bytes, bytearray)):
        host = host.decode("ascii", "replace")
    if host is None or _is_address(host):
        return None
    with open(_LOG, "a", encoding="utf-8") as log:
        log.write(host + "\\n")
    return host


def getaddrinfo(host, *args, **kwargs):
    name = _name_of(host)
    if name is None:
        return _real_getaddrinfo(host, *args, **kwargs)
    if name in _LOCAL:
        return _real_getaddrinfo("127.0.0.1", *args, **kwargs)
    raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")


def gethostbyname(host):
    name = _name_of(host)
    if name is None:
        return host
    if name in _LOCAL:
        return "127.0.0.1"
    raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")


def gethostbyname_ex(host):
    return (host, [], [gethostbyname(host)])


socket.getaddrinfo = getaddrinfo
socket.gethostbyname = gethostbyname
socket.gethostbyname_ex = gethostbyname_ex
'''


class ResolverStandIn:
    def __init__(self, folder: pathlib.Path, local: tuple = ()) -> None:
        self.log = folder / "looked-up.txt"
        self.env = site_patch_env(folder, _STAND_IN.format(log=str(self.log), local=tuple(local)))

    def names(self) -> list:
        """The host names looked up so far, in order."""
        return self.log.read_text(encoding="utf-8").splitlines() if self.log.exists() else []


@pytest.fixture
def unconfigured(monkeypatch, browser, package_site, tmp_path):
    """No service address set (the kit's closed-port ones removed), and the package linked into a folder
    of the test's (kit/package_site.py), where the program looks for its .env; the browser stand-in
    records any login page opened. Returns the resolver stand-in's factory: `unconfigured(local=names)`."""
    for name in ADDRESS_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return lambda local=(): ResolverStandIn(tmp_path / "resolver", local)


@pytest.fixture
def not_configured(package_site):
    """The line for an address that is not configured, naming where the program's .env goes: none is
    found from the linked package's folder upward."""
    def line(service, host, how):
        return (f"orvelo: the {service} address is not configured ({host} is a placeholder): "
                f"{how} in the environment or in a .env in {package_site.package} or a folder above it\n")
    return line


USER_SERVICE = ("user service", "user.orvelo.invalid", "set ORVELO_OAUTH_BASE_URL or USER_API_ROOT")
AGENT = ("agent service", "agent.orvelo.invalid", "pass --url or set HELM_DESK_URL")
LOGIN_PAGE = ("login page", "www.orvelo.invalid", "set ORVELO_FRONTEND")
FILE_SERVICE = ("file service", "files.orvelo.invalid", "pass --file-api-url or set HELM_DESK_FILE_API_URL")


@pytest.mark.parametrize("args, configured, expected", [
    # Nothing configured: the browser login and the login command need the user service first.
    (("--query", "q"), {}, USER_SERVICE),
    (("login",), {}, USER_SERVICE),
    (("--query", "q"), {"ORVELO_ENV": "staging"},
     ("user service", "user-staging.orvelo.invalid", "set ORVELO_OAUTH_BASE_URL or USER_API_ROOT")),
    # A given token goes unchecked without a user service (as with one that is down): the agent
    # is the first address the run cannot do without.
    (("--token", "x", "--query", "q"), {}, AGENT),
    # The user service configured: the agent next, or the login page for a browser login.
    (("--token", "{token}", "--query", "q"), {"user_service": True}, AGENT),
    (("--query", "q"), {"user_service": True, "ORVELO_FRONTEND": None}, LOGIN_PAGE),
    (("login",), {"user_service": True, "ORVELO_FRONTEND": None}, LOGIN_PAGE),
    # Names under the reserved domain in any letter case, with the root's trailing dot, or the
    # domain itself.
    (("--token", "{token}", "--query", "q", "--url", "wss://Agent.Example.INVALID./api/v3"),
     {"user_service": True}, ("agent service", "agent.example.invalid.", "pass --url or set HELM_DESK_URL")),
    (("--token", "{token}", "--query", "q"), {"user_service": True, "HELM_DESK_URL": "ws://invalid:8080/v3"},
     ("agent service", "invalid", "pass --url or set HELM_DESK_URL")),
    (("--query", "q"), {"user_service": True, "ORVELO_FRONTEND": "https://LOGIN.invalid"},
     ("login page", "login.invalid", "set ORVELO_FRONTEND")),
    # The line quotes a setting's own text: terminal controls in it are not passed on.
    (("login",), {"ORVELO_OAUTH_BASE_URL": "https://us\x1bc\x07er.invalid/"},
     ("user service", "user.invalid", "set ORVELO_OAUTH_BASE_URL or USER_API_ROOT")),
])
def test_placeholder_address_stops_the_run_before_any_lookup(orvelo, unconfigured, not_configured, user_service,
                                                             browser, args, configured, expected):
    resolver = unconfigured()
    env = dict(resolver.env)
    for name, value in configured.items():
        if name == "user_service":
            env["ORVELO_OAUTH_BASE_URL"] = user_service.base_url
            env["ORVELO_FRONTEND"] = user_service.frontend_url
        else:
            env[name] = value
    token, _ = user_service.issue_tokens("u-1")
    result = orvelo(*(arg.format(token=token) for arg in args), env=env, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", not_configured(*expected)), result
    assert resolver.names() == []
    assert browser.urls == []


USER_SERVICE_UNSET = "orvelo: the user service address is not configured (user.orvelo.invalid is a placeholder): "


@pytest.mark.parametrize("command", [("--query", "q"), ("login",)], ids=["run", "login"])
@pytest.mark.parametrize("found", ["used", "skipped", "turned-off"])
def test_the_line_names_the_programs_dotenv(orvelo, unconfigured, package_site, command, found):
    # The program's file is found two folders up, holding other settings of the program.
    dotenv_path = package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\n", folder=package_site.site.parent,
                                            mode=0o646 if found == "skipped" else 0o644)
    resolver = unconfigured()
    env = {**resolver.env, "PYTHON_DOTENV_DISABLED": "true" if found == "turned-off" else None}
    result = orvelo(*command, env=env, timeout=30)
    where = "in the environment" if found == "turned-off" else f"in the environment or in {dotenv_path}"
    expected = f"{USER_SERVICE_UNSET}set ORVELO_OAUTH_BASE_URL or USER_API_ROOT {where}\n"
    if found == "skipped":
        expected = f"orvelo: skipped .env file: {dotenv_path}: writable by group or others (mode 0646)\n" + expected
    assert (result.returncode, result.stdout, result.stderr) == (1, "", expected), result
    assert resolver.names() == []


@pytest.fixture
def no_file_service(unconfigured, user_service, start_agent, tmp_path):
    """A run with a user service and an agent but no file service configured, and a file to attach:
    (resolver, attachment, token, agent, env)."""
    resolver = unconfigured()
    attachment = tmp_path / "brief.txt"
    attachment.write_text("hello")
    token, _ = user_service.issue_tokens("u-1")
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    return resolver, attachment, token, agent, {**resolver.env, **user_service.env()}


def test_placeholder_file_service_fails_the_upload_of_a_one_shot_run(orvelo, no_file_service, not_configured):
    resolver, attachment, token, agent, env = no_file_service
    result = orvelo("--url", agent.url, "--token", token, "--query", "q", "--attachment", str(attachment),
                    env=env, timeout=30)
    assert (result.returncode, result.stderr) == (1, ""), result
    assert "failed to upload attachments: " + not_configured(*FILE_SERVICE)[len("orvelo: "):] in result.stdout
    assert "uploading" not in result.stdout and "uploaded" not in result.stdout  # no file went anywhere
    assert resolver.names() == []
    assert [f["type"] for f in settled_frames(agent)] == ["terminate"]  # no query went out


def test_placeholder_file_service_leaves_the_interactive_session_running(orvelo, no_file_service):
    resolver, attachment, token, agent, env = no_file_service
    lines = [f"/attach {attachment}", "with the file", "/detach all", "without it", "/exit"]
    result = orvelo("--url", agent.url, "--token", token, env=env,
                    stdin="\n".join(lines) + "\n", timeout=30)
    assert (result.returncode, result.stderr) == (0, ""), result
    assert result.stdout.count("failed to upload attachments: the file service address is not configured") == 1
    assert "uploading" not in result.stdout
    assert "Spend peaked on Tuesday." in result.stdout
    assert [f.get("query", f["type"]) for f in settled_frames(agent)] == ["without it", "terminate"]
    assert resolver.names() == []


def test_given_identity_runs_without_a_user_service(orvelo, unconfigured, start_agent):
    # --token and --user-id: the token check and the account lookup are skipped, nothing stops.
    resolver = unconfigured()
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    result = orvelo("--url", agent.url, "--token", "tok-given-123456", "--user-id", "u-7", "--query", "q",
                    env=resolver.env, timeout=30)
    assert (result.returncode, result.stderr) == (0, ""), result
    assert "Spend peaked on Tuesday." in result.stdout
    assert [f.get("query", f["type"]) for f in settled_frames(agent)] == ["q", "terminate"]
    assert resolver.names() == []


@pytest.mark.parametrize("host", ["orvelo-invalid", "invalid.example", "xinvalid"])
def test_names_that_only_look_like_the_reserved_domain_are_looked_up(orvelo, unconfigured, user_service,
                                                                    start_agent, tmp_path, host):
    # A configured address is used as given, by name, through the resolver.
    resolver = unconfigured(local=(host,))
    token, _ = user_service.issue_tokens("u-1")
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]])
    url = agent.url.replace("127.0.0.1", host)
    result = orvelo("--url", url, "--token", token, "--query", "q", env={**resolver.env, **user_service.env()},
                    timeout=30)
    assert result.returncode == 0, result
    assert "Spend peaked on Tuesday." in result.stdout
    assert resolver.names() and set(resolver.names()) == {host}
