"""Checks that the tree is as it was laid out, with the formatter and the linter at the versions
pyproject.toml's dev extra pins (scripts/dev_setup.py installs them):

- every C++ file is laid out as .clang-format says (clang-format --dry-run -Werror);
- ruff check passes on the Python of tests/, benchmarks and scripts (configured in pyproject.toml).

    python3 scripts/lint.py     # names each file that fails; status 1 when any does

Both checks run, so one run names every offending file. The tools are the ones installed for this
interpreter, never another clang-format found on PATH: another release lays the same options out
differently. The files checked are the ones git tracks (a new file once `git add`ed), so a build
folder, a virtual environment or anything else of another name that is not the project's is never
checked; the tree must be a git work tree.
"""
from __future__ import annotations

import importlib.metadata
import pathlib
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from dev_setup import lint_tools  # noqa: E402 - a sibling script, found through the line above

ROOT = pathlib.Path(__file__).resolve().parent.parent
CPP_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx"}
PYTHON_SUFFIXES = {".py", ".pyi"}
# One diagnostic per file is enough to name it; the first says where the layout starts to differ.
_VIOLATION = re.compile(r"^(?P<path>.+?):(?P<line>\d+):\d+: error: .*\[-Wclang-format-violations\]$")


def pinned_versions() -> dict[str, str]:
    pins = {}
    for requirement in lint_tools():
        name, sep, version = requirement.partition("==")
        if not sep:
            sys.exit(f"lint: pyproject.toml's dev extra must pin each tool as name==version, not {requirement!r}")
        pins[name.strip()] = version.strip()
    return pins


def tools_out_of_pin(pins: dict[str, str]) -> list[str]:
    problems = []
    for name, pinned in pins.items():
        try:
            installed = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            installed = None
        if installed != pinned:
            found = f"{name} {installed} is installed" if installed else f"{name} is not installed"
            problems.append(f"lint: {found} for {sys.executable}; the tree is kept with {name}=={pinned} "
                            "(python3 scripts/dev_setup.py --lint-tools installs it)")
    return problems


def clang_format_executable() -> pathlib.Path:
    """The program the clang-format distribution installed for this interpreter."""
    for file in importlib.metadata.distribution("clang-format").files or []:
        if file.name in ("clang-format", "clang-format.exe") and file.parent.name == "bin":
            return pathlib.Path(file.locate())
    sys.exit("lint: the clang-format distribution holds no clang-format program")


def tracked_files(suffixes: set[str]) -> list[str]:
    """The files git tracks with one of `suffixes` that are there (not deleted in the work tree)."""
    done = subprocess.run(["git", "ls-files", "-z", "--cached"], cwd=ROOT, capture_output=True)
    if done.returncode != 0:
        sys.exit("lint: the files to check are the ones git tracks, and git could not list them: "
                 + done.stderr.decode(errors="replace").strip())
    names = (name.decode() for name in done.stdout.split(b"\0") if name)
    return sorted(name for name in names if pathlib.PurePath(name).suffix in suffixes and (ROOT / name).is_file())


def check_layout(version: str) -> bool:
    files = tracked_files(CPP_SUFFIXES)
    done = subprocess.run([str(clang_format_executable()), "--dry-run", "-Werror", "--ferror-limit=1", *files],
                          cwd=ROOT, capture_output=True, text=True, errors="replace")
    if done.returncode == 0:
        print(f"lint: {len(files)} C++ files are laid out as .clang-format says (clang-format {version})")
        return True
    first_lines = {}
    for line in done.stderr.splitlines():
        if (match := _VIOLATION.match(line)) and match["path"] not in first_lines:
            first_lines[match["path"]] = match["line"]
    if not first_lines:  # a failure other than the layout: clang-format's own words say which
        print(f"lint: clang-format {version} failed (status {done.returncode}):\n{done.stderr.rstrip()}")
        return False
    print(f"lint: {len(first_lines)} C++ file(s) not laid out as .clang-format says (clang-format {version}):")
    for path, line in first_lines.items():
        print(f"  {path}  (first difference at line {line})")
    print("  `clang-format -i FILE` (the pinned one) lays a file out; `git clang-format` only the changed lines")
    return False


def check_python() -> bool:
    files = tracked_files(PYTHON_SUFFIXES)
    done = subprocess.run([sys.executable, "-m", "ruff", "check", "--output-format=concise", *files], cwd=ROOT)
    if done.returncode != 0:
        print("lint: ruff check failed on the file(s) above")
    return done.returncode == 0


def main() -> int:
    sys.stdout.reconfigure(line_buffering=True)  # in order with the tools' own output, also into a CI log
    pins = pinned_versions()
    problems = tools_out_of_pin(pins)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    layout_ok = check_layout(pins["clang-format"])
    python_ok = check_python()
    return 0 if layout_ok and python_ok else 1


if __name__ == "__main__":
    sys.exit(main())
