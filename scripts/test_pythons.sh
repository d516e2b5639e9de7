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
# 3.12 and 3.13 need pyenv: their interpreters are taken from $PYENV_ROOT/versions (PYENV_ROOT
# defaults to ~/.pyenv; `pyenv install 3.12 3.13` puts them there). They run from venvs made on first
# use, $VENV_ROOT/venv312 and venv313 (VENV_ROOT defaults to /tmp), holding the runtime, test and
# build requirements of pyproject.toml; they build in build/py312 and build/py313.
set -euo pipefail
cd "$(dirname "$0")/.."

versions=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do versions+=("$1"); shift; done
if [ "${1:-}" = "--" ]; then shift; fi
if [ ${#versions[@]} -eq 0 ]; then versions=(3.11 3.12 3.13); fi
if [ $# -eq 0 ]; then set -- -q; fi

# The interpreter of a venv for Python $1 with the project's requirements, made when missing.
venv_python() {
  local version="$1" venv="${VENV_ROOT:-/tmp}/venv${1/./}"
  if [ ! -x "$venv/bin/python" ]; then
    local base versions="${PYENV_ROOT:-$HOME/.pyenv}/versions"
    base=$(ls -d "$versions/$version".*/bin/python"$version" 2>/dev/null | sort -V | tail -n 1)
    if [ -z "$base" ]; then
      echo "test_pythons.sh: no Python $version in $versions: it comes from pyenv (pyenv install $version)" >&2
      exit 1
    fi
    "$base" -m venv "$venv"
    "$venv/bin/python" scripts/dev_setup.py >&2
  fi
  echo "$venv/bin/python"
}

status=0
for version in "${versions[@]}"; do
  if [ "$version" = "3.11" ]; then
    scripts/dev_build.sh >/dev/null
    python=python3
  else
    python=$(venv_python "$version")
    bdir="build/py${version/./}"
    if [ ! -f "$bdir/build.ninja" ]; then
      cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELO_BRIDGE_PROBE=ON -DORVELO_INPLACE=ON \
        -DPython_EXECUTABLE="$python" >/dev/null
    fi
    cmake --build "$bdir" >/dev/null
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
