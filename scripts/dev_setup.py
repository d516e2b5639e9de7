"""Installs what the developer build and the tests need into the running Python (use a virtualenv):
the build requirements, the runtime dependencies, the test extra and the dev extra (the C++ formatter
and the Python linter), at the versions pyproject.toml pins. The project itself is not installed;
scripts/dev_build.sh builds it in place.

    python3 scripts/dev_setup.py                # installs them with this interpreter's pip
    python3 scripts/dev_setup.py --list         # prints them, one a line
    python3 scripts/dev_setup.py --lint-tools   # installs the dev extra alone (.ci/run, before it lints)
"""
from __future__ import annotations

import pathlib
import subprocess
import sys
import tomllib

PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def _project() -> dict:
    return tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))


def lint_tools() -> list[str]:
    """The dev extra: the formatter and the linter, each pinned as name==version."""
    return _project()["project"]["optional-dependencies"]["dev"]


def requirements() -> list[str]:
    config = _project()
    project = config["project"]
    return [*config["build-system"]["requires"], *project["dependencies"],
            *project["optional-dependencies"]["test"], *lint_tools()]


def main(argv: list[str]) -> int:
    if argv == ["--list"]:
        print("\n".join(requirements()))
        return 0
    if argv == ["--lint-tools"]:
        return subprocess.call([sys.executable, "-m", "pip", "install", *lint_tools()])
    if argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return subprocess.call([sys.executable, "-m", "pip", "install", *requirements()])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
