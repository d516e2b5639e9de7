"""Classes the modules make while they run say truly where they come from: the extension module
that made them, their own name and a docstring, never a module of the standard library or of the
toolkit whose class they extend."""
import json
import subprocess
import sys

import pytest

pytest.importorskip("prompt_toolkit")

EXTENSIONS = {f"cli.{name}" for name in
              ("helm_desk", "wire_link", "renderer", "oauth", "thread_shelf", "upload_gate", "output_drops")}

# Runs in an interpreter of its own, started with -u: the console set-up then gives standard output
# the file class it makes, and replacing the streams spoils nothing of the suite's.
_MAKE_THEM_ALL = r"""
import asyncio, contextlib, http.client, io, json, os, pty, sys
import cli.helm_desk as hd
import cli.oauth as oauth
from prompt_toolkit.application import create_app_session
from prompt_toolkit.completion import Completer
from prompt_toolkit.input import create_input
from prompt_toolkit.input.posix_utils import PosixStdinReader
from prompt_toolkit.output import DummyOutput

hd._initialize_console_runtime()                        # standard output's file
state = hd.InteractivePromptState("en", None, 0)
real_loader, hd._load_prompt_toolkit_components = hd._load_prompt_toolkit_components, lambda: None
asyncio.run(hd.InteractiveShellInput().read_line(state=state))  # the plain reader's daemon call
hd._load_prompt_toolkit_components = real_loader
oauth._get_json(sys.argv[1])                            # a bounded request and its reader
with contextlib.suppress(RuntimeError):
    oauth._get_json("https://127.0.0.1:9/closed")       # and its https connection
master, slave = pty.openpty()                           # the prompt line on a terminal
with open(slave, "r", closefd=False) as tty_in, \
        create_app_session(input=create_input(tty_in), output=DummyOutput()):
    async def read():
        shell = hd.InteractiveShellInput()
        os.write(master, b"line\r")
        return await shell.read_line(state=state)
    asyncio.run(read())

def made(base, name):
    return [{"module": c.__module__, "qualname": c.__qualname__, "doc": c.__doc__}
            for c in base.__subclasses__() if c.__name__ == name]

print(json.dumps({
    "_StandardOutputFile": made(io.FileIO, "_StandardOutputFile"),
    "_CatchingExitStack": made(contextlib.ExitStack, "_CatchingExitStack"),
    "_BoundedHTTPConnection": made(http.client.HTTPConnection, "_BoundedHTTPConnection"),
    "_BoundedHTTPSConnection": made(http.client.HTTPSConnection, "_BoundedHTTPSConnection"),
    "_DeadlineReader": made(io.RawIOBase, "_DeadlineReader"),
    "_SlashCommandCompleter": made(Completer, "_SlashCommandCompleter"),
    "_FailureKeepingReader": made(PosixStdinReader, "_FailureKeepingReader"),
}), file=sys.__stderr__)
"""


def test_classes_made_at_run_time_name_their_own_module(user_service):
    user_service.script("probe", {"ok": 1})
    done = subprocess.run([sys.executable, "-u", "-c", _MAKE_THEM_ALL, user_service.url("probe")],
                          input="typed\n", capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done
    found = json.loads(done.stderr.splitlines()[-1])
    for name, classes in found.items():
        assert classes, f"{name} was not made"
        for cls in classes:
            assert cls["module"] in EXTENSIONS, (name, cls)
            assert cls["qualname"] == name
            assert cls["doc"] and "\n" not in cls["doc"], (name, cls)
    assert {cls["module"] for cls in found["_DeadlineReader"]} == {"cli.oauth"}
    assert {cls["module"] for cls in found["_SlashCommandCompleter"]} == {"cli.helm_desk"}
