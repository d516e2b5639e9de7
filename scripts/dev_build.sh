#!/usr/bin/env bash
# Incremental developer build: compiles the named modules (all when none is named) into a
# persistent build folder and places them next to cli/ so tests import them in place; the test-only
# bridge probe (target orvelo_bridge_probe) lands beside its source in tests/bridge_probe/.
# ORVELO_BUILD_TAG picks the build folder, so parallel builds of different modules don't collide.
# build/compile_commands.json points at the last build folder's compile commands (editors and tools
# look for it there).
set -euo pipefail
cd "$(dirname "$0")/.."
bdir="build/dev-${ORVELO_BUILD_TAG:-all}"
if [ ! -f "$bdir/build.ninja" ]; then
  cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELO_BRIDGE_PROBE=ON -DORVELO_INPLACE=ON >/dev/null
fi
targets=()
for m in "$@"; do targets+=(--target "$m"); done
cmake --build "$bdir" "${targets[@]}"
ln -sfn "${bdir#build/}/compile_commands.json" build/compile_commands.json
