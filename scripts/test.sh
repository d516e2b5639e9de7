#!/usr/bin/env bash
# Runs pytest against the in-place build (scripts/dev_build.sh); arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 -m pytest "$@"
