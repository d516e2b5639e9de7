"""Demo: start the bundled scripted agent on 127.0.0.1 and run one `orvelo --query` against it.

    python3 scripts/demo.py ["your question"]

The agent binds a session, streams a short reply and completes the turn. `orvelo` runs with plain
output and a token given by flag, so no browser login is needed; it keeps its state in a temporary
home folder, so nothing under your own ~/.orvelo changes. The program's output is printed as is,
and the script exits with the program's exit status.
"""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from kit.scripted_agent import ScriptedAgent  # noqa: E402

DEFAULT_QUESTION = "Which of my campaigns spent the most last week?"


def orvelo_command() -> list[str]:
    """The installed `orvelo` command, or the same entry run through this interpreter."""
    installed = shutil.which("orvelo")
    if installed:
        return [installed]
    return [sys.executable, "-c", "import sys; from cli.helm_desk import main; sys.exit(main())"]


def main(argv: list[str]) -> int:
    question = argv[0] if argv else DEFAULT_QUESTION
    with ScriptedAgent("demo") as agent, tempfile.TemporaryDirectory(prefix="orvelo-demo-") as home:
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "USERPROFILE": home,
            # No user service in the demo: lookups fail at once on a closed local port.
            "ORVELO_OAUTH_BASE_URL": "http://127.0.0.1:9/",
        })
        if any((ROOT / "cli").glob("*.so")) or any((ROOT / "cli").glob("*.pyd")):
            # an in-place developer build wins, as in the tests
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), env.get("PYTHONPATH")]))
        command = [*orvelo_command(), "--query", question, "--url", agent.url,
                   "--token", "demo-token", "--user-id", "demo-user", "--plain-output",
                   "--timeout", "60"]
        print(f"$ orvelo --query {question!r} --url {agent.url} --token demo-token "
              f"--user-id demo-user --plain-output --timeout 60", flush=True)
        done = subprocess.run(command, env=env, cwd=home)
        return done.returncode


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
