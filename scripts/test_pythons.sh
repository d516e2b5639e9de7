#!/usr/bin/env bash
# The suite on every Python the package supports: 3.11 (the interpreter scripts/dev_build.sh builds
# for) and 3.12 and 3.13 from pyenv, each against modules built for it. The modules are built in
# place for all of them side by side: their file names carry the interpreter's ABI tag
# (cli/renderer.cpython-312-x86_64-linux-gnu.so), so each interpreter imports its own. A run fails
# when pytest fails or when the interpreter ends with a nanobind leak report ("nanobind: leaked").
#
#   scripts/test_pythons.sh                              # 3.11, 3.12 and 3.13, pytest -q
#   scripts/test_pythons.sh 3.12 -- -x tests/test_bridge.py
#
# Every version asked for is checked before anything is made: its form (3.11 or later, as
# pyproject.toml requires) and its interpreter. "3.12" is the newest 3.12 release there is, "3.12.1"
# exactly that release. 3.11 is the `python3` on PATH, which must be that version. Later ones need
# pyenv: their interpreters are taken from $PYENV_ROOT/versions (PYENV_ROOT defaults to ~/.pyenv;
# `pyenv install 3.12 3.13` puts them there). They run from virtualenvs made on first use in the
# checkout, one per minor version, build/pythons/venv3.12 and venv3.13, holding the runtime, test and
# build requirements of pyproject.toml, made again (with their build) when the release to run
# is another, and build in build/pythons/build3.12 and build3.13. The script runs what that
# folder holds, so it uses it only while it is yours alone: build/pythons and everything in it owned
# by you, the folder no link, and nothing in it that group or others may write; otherwise it is
# removed and made afresh, owner-only. A build/ that is a link or another account's stops the run.
set -euo pipefail
cd "$(dirname "$0")/.."

versions=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do versions+=("$1"); shift; done
if [ "${1:-}" = "--" ]; then shift; fi
if [ ${#versions[@]} -eq 0 ]; then versions=(3.11 3.12 3.13); fi
if [ $# -eq 0 ]; then set -- -q; fi

fail() {
  echo "test_pythons.sh: $*" >&2
  exit 1
}

# The "major.minor.micro" of interpreter $1.
release_of() { "$1" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])'; }

# Every version asked for, checked before anything is made: its form, then its interpreter. A version
# is "3.N" (the newest 3.N pyenv holds) or a patch spelling "3.N.M" (exactly that release).
pyenv_versions="${PYENV_ROOT:-$HOME/.pyenv}/versions"
minors=()  # "3.N" of each version asked for: its virtualenv and build are build/pythons/venv3.N, build3.N
bases=()   # the interpreter each one runs on (3.11: python3 on PATH; later: pyenv's)
for version in "${versions[@]}"; do
  if ! [[ "$version" =~ ^3\.([0-9]+)(\.[0-9]+)?$ ]] || [ "${BASH_REMATCH[1]}" -lt 11 ]; then
    fail "Python $version is not one the package supports: it needs 3.11 or later (3.11, 3.12, 3.13)"
  fi
  minor="3.${BASH_REMATCH[1]}"
  if [ "$minor" = "3.11" ]; then
    base=python3
    found=$(release_of python3 2>/dev/null || true)
    if [ "$found" != "$version" ] && [ "${found%.*}" != "$version" ]; then
      fail "python3 on PATH is ${found:-missing}, not $version: activate the 3.11 virtualenv of the Set-up"
    fi
  else
    # The newest release of that minor pyenv holds, or the one spelled (free-threaded builds aside).
    release=$(ls "$pyenv_versions" 2>/dev/null | grep -E "^${minor//./\\.}\.[0-9]+$" |
      { if [ "$version" = "$minor" ]; then cat; else grep -Fx "$version"; fi; } | sort -V | tail -n 1 || true)
    base="$pyenv_versions/$release/bin/python$minor"
    if [ -z "$release" ] || [ ! -x "$base" ]; then
      fail "no Python $version in $pyenv_versions: it comes from pyenv (pyenv install $version)"
    fi
    if [ "$(release_of "$base" 2>/dev/null)" != "$release" ]; then
      fail "$base is not Python $release"
    fi
  fi
  minors+=("$minor")
  bases+=("$base")
done

if [ -L build ] || { [ -e build ] && [ ! -O build ]; }; then
  fail "build/ is a link or another account's: the environments kept in it would not be yours alone"
fi
pythons="$PWD/build/pythons"
uid=$(id -u)

# Whether $1, and everything in it, is yours alone: owned by you, no link in place of the folder,
# nothing but a link that group or others may write (a link's own mode says nothing).
yours_alone() {
  [ -d "$1" ] && [ ! -L "$1" ] || return 1
  [ -z "$(find "$1" \( ! -user "$uid" -o \( ! -type l \( -perm -g=w -o -perm -o=w \) \) \) -print -quit 2>&1)" ]
}

# The folder for the environments and builds of later Pythons, yours alone: one that is not is
# removed (a removal that leaves something behind stops the run) and made afresh, owner-only.
pythons_folder() {
  if { [ -e "$pythons" ] || [ -L "$pythons" ]; } && ! yours_alone "$pythons"; then
    rm -rf "$pythons" 2>/dev/null || true
    if [ -e "$pythons" ] || [ -L "$pythons" ]; then
      fail "$pythons is not yours alone and cannot be removed: remove it, then run again"
    fi
  fi
  mkdir -p build
  mkdir -p -m 700 "$pythons"
}

# The interpreter of a venv for Python $1 made from interpreter $2 with the project's requirements:
# made when missing, or made again (its build with it) when it is not $2's release or its making did
# not finish (no .complete mark).
venv_python() {
  local minor="$1" base="$2" venv="$pythons/venv$1"
  if [ ! -f "$venv/.complete" ] || [ "$(release_of "$venv/bin/python" 2>/dev/null)" != "$(release_of "$base")" ]; then
    rm -rf "$venv" "$pythons/build$minor"
    (umask 077 && "$base" -m venv "$venv" && "$venv/bin/python" scripts/dev_setup.py >&2 && touch "$venv/.complete") || return 1
  fi
  echo "$venv/bin/python"
}

status=0
for i in "${!versions[@]}"; do
  version=${versions[$i]} minor=${minors[$i]}
  if [ "$minor" = "3.11" ]; then
    python=python3
    scripts/dev_build.sh >/dev/null
  else
    pythons_folder
    python=$(venv_python "$minor" "${bases[$i]}")
    bdir="$pythons/build$minor"
    if [ ! -f "$bdir/build.ninja" ]; then
      (umask 077 && cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELO_BRIDGE_PROBE=ON \
        -DORVELO_INPLACE=ON -DPython_EXECUTABLE="$python" >/dev/null)
    fi
    (umask 077 && cmake --build "$bdir" >/dev/null)
  fi
  echo "== Python $version ($("$python" -c 'import sys; print(sys.version.split()[0])'))"
  log=$(mktemp)
  if ! "$python" -m pytest "$@" 2>&1 | tee "$log"; then
    echo "== Python $version: the suite failed"
    status=1
  fi
  if grep -q "nanobind: leaked" "$log"; then
    echo "== Python $version: nanobind reported leaks"
    status=1
  fi
  rm -f "$log"
done
exit $status
