"""Running the `orvelo` command as a subprocess, for end-to-end tests.

Fixture `orvelo` returns a runner:

    def test_version(orvelo):
        result = orvelo("-v")                          # arguments as separate words
        assert result.returncode == 0
        assert result.stdout == "orvelo ...\n"

    result = orvelo("--query", "hi", "--url", agent.url,
                    env={"ORVELO_AUTH_TOKEN": "t", "HELM_DESK_URL": None},  # None removes a variable
                    stdin="answer\n", timeout=30)

- The child inherits this test's environment (the isolated HOME, working directory and clean
  variables of tests/conftest.py, plus anything the test set with monkeypatch), then `env` on top.
- Standard input, output and error are pipes, so the program sees no terminal and takes its
  plain-output, non-interactive paths. `stdin` is text fed to standard input (empty when not given).
- Output is decoded as UTF-8 (the program switches its streams to UTF-8 at start).
- `timeout` (seconds, default 60) kills a hung child; the test then fails with the partial output.
- `cwd` picks the working directory (default: the test's working directory).

The result (`CliResult`) has `returncode`, `stdout`, `stderr`, `args` (the full command line) and
`lines` (stdout split into lines).

The `orvelo` command installed for the interpreter running the tests (in its scripts folder; one on
PATH may belong to another interpreter, or be a version manager's shell shim) is used when there is
one; otherwise (no package installed yet) a stand-in script named `orvelo` that does exactly what the
installed entry script does (import `cli.helm_desk`, call `main`, exit with its result) is written to
a temp folder and run instead.
With an in-place build, tests/conftest.py sets PYTHONPATH so either form loads the in-place modules.
"""
from __future__ import annotations

import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
from typing import Mapping, Optional

import pytest

_ENTRY_SCRIPT = (
    "#!{python}\n"
    "import sys\n"
    "from cli.helm_desk import main\n"
    "sys.exit(main())\n"
)


@dataclasses.dataclass
class CliResult:
    args: list
    returncode: int
    stdout: str
    stderr: str

    @property
    def lines(self) -> list:
        return self.stdout.splitlines()

    def __str__(self) -> str:  # shown by pytest when an assertion on the result fails
        return (f"$ {' '.join(self.args)}\n[exit {self.returncode}]\n"
                f"--- stdout ---\n{self.stdout}--- stderr ---\n{self.stderr}")


def orvelo_command(tmp_dir: pathlib.Path) -> list:
    """The command line that starts `orvelo` (installed entry, or the stand-in script)."""
    installed = shutil.which("orvelo", path=sysconfig.get_path("scripts"))
    if installed:
        return [installed]
    script = pathlib.Path(tmp_dir) / "orvelo"
    if not script.exists():
        script.write_text(_ENTRY_SCRIPT.format(python=sys.executable), encoding="utf-8")
        script.chmod(0o755)
    return [sys.executable, str(script)]


def child_environment(env: Optional[Mapping[str, Optional[str]]] = None) -> dict:
    """This process's environment with `env` laid over it; a name mapped to None is removed."""
    child_env = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    return child_env


def run_orvelo(command: list, *args: str, env: Optional[Mapping[str, Optional[str]]] = None,
               stdin: Optional[str] = None, timeout: float = 60,
               cwd: Optional[os.PathLike] = None) -> CliResult:
    child_env = child_environment(env)
    full = [*command, *args]
    try:
        done = subprocess.run(full, input=(stdin or "").encode("utf-8"), capture_output=True,
                              env=child_env, timeout=timeout, cwd=cwd)
    except subprocess.TimeoutExpired as exc:
        out = (exc.stdout or b"").decode("utf-8", "replace")
        err = (exc.stderr or b"").decode("utf-8", "replace")
        pytest.fail(f"orvelo did not end within {timeout}s: {' '.join(full)}\n"
                    f"--- stdout ---\n{out}--- stderr ---\n{err}")
    result = CliResult(args=full, returncode=done.returncode,
                       stdout=done.stdout.decode("utf-8", "replace"),
                       stderr=done.stderr.decode("utf-8", "replace"))
    # Objects alive when the interpreter ends are reported by nanobind (Python 3.12 and later).
    assert "nanobind: leaked" not in result.stderr, result
    return result


@pytest.fixture
def orvelo(tmp_path_factory):
    """Runner for the `orvelo` command: `orvelo(*args, env=None, stdin=None, timeout=60, cwd=None)`.
    `orvelo.command` is the command line itself, for a test that starts the process on its own."""
    command = orvelo_command(tmp_path_factory.mktemp("orvelo-entry"))

    def run(*args: str, **kwargs) -> CliResult:
        return run_orvelo(command, *args, **kwargs)

    run.command = command
    return run
