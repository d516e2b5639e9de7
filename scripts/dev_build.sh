#!/usr/bin/env bash
# Incremental developer build: compiles the named modules (all when none is named) into a
# persistent build folder and places them next to cli/ so tests import them in place; the test-only
# bridge probe (target orvelo_bridge_probe) lands beside its source in tests/bridge_probe/.
# ORVELO_BUILD_TAG picks the build folder, so parallel builds of different modules don't collide.
# The modules are built for the `python3` on PATH (the one scripts/test.sh runs); what the build
# needs and lacks is named before anything is configured.
# build/compile_commands.json points at the last build folder's compile commands (editors and tools
# look for it there).
set -euo pipefail
cd "$(dirname "$0")/.."
bdir="build/dev-${ORVELO_BUILD_TAG:-all}"
missing=()
command -v cmake >/dev/null || missing+=("CMake 3.18 or later (cmake): python3 scripts/dev_setup.py installs it")
command -v ninja >/dev/null || missing+=("Ninja (ninja): python3 scripts/dev_setup.py installs it")
if [ ! -f "$bdir/build.ninja" ]; then
  python3 -c 'import nanobind' 2>/dev/null ||
    missing+=("nanobind for $(command -v python3): python3 scripts/dev_setup.py installs it with the other dev needs")
fi
if [ ${#missing[@]} -gt 0 ]; then
  printf 'dev_build.sh: missing %s\n' "${missing[@]}" >&2
  exit 1
fi
if [ ! -f "$bdir/build.ninja" ]; then
  cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELO_BRIDGE_PROBE=ON -DORVELO_INPLACE=ON \
    -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
targets=()
for m in "$@"; do targets+=(--target "$m"); done
cmake --build "$bdir" "${targets[@]}"
ln -sfn "${bdir#build/}/compile_commands.json" build/compile_commands.json
