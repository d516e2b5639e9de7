#!/usr/bin/env bash
# Runs pytest against the in-place build (scripts/dev_build.sh); arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! python3 -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("pytest") is None)'; then
  echo "test.sh: pytest is missing for $(command -v python3): python3 scripts/dev_setup.py installs the test needs" >&2
  exit 1
fi
exec python3 -m pytest "$@"
