"""The coroutine bridge's test-only probe, `orvelo_bridge_probe` (tests/bridge_probe/): a module
built into a build tree for the tests, never installed. It also shows the session driver's reconnect
budget (`ReconnectBudget`) and replay border (`ReplayBorder`), whose sources it compiles in.

    from kit.bridge_probe import load_bridge_probe
    probe = load_bridge_probe()

An in-place developer build (scripts/dev_build.sh) places it beside its source. Otherwise (the
package installed by pip) it is built here with CMake into build/bridge-probe/ of this checkout, for
the interpreter that runs the tests: configured once, then brought up to date by each session (the
first build compiles the shared C++ library and the probe, about half a minute; later sessions only
check them). CMake, Ninja and nanobind come with the test extras. A failed build is an error with
the build's output, never a skip.
"""
from __future__ import annotations

import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = "orvelo_bridge_probe"
BESIDE_SOURCE = ROOT / "tests" / "bridge_probe"
BUILD_DIR = ROOT / "build" / "bridge-probe"


def _tool(name: str) -> str | None:
    """A build tool on PATH, else the one installed beside this interpreter's scripts."""
    return shutil.which(name) or shutil.which(name, path=sysconfig.get_path("scripts"))


def _run(argv: list) -> None:
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"building {NAME} failed ({' '.join(map(str, argv))}):\n{done.stdout[-4000:]}")


def _build() -> pathlib.Path:
    cmake = _tool("cmake")
    if cmake is None:
        raise RuntimeError(f"building {NAME} needs CMake: install the test extras (pip install '.[test]')")
    if not (BUILD_DIR / "CMakeCache.txt").exists():
        configure = [cmake, "-S", ROOT, "-B", BUILD_DIR, "-DCMAKE_BUILD_TYPE=Release", "-DORVELO_BRIDGE_PROBE=ON",
                     f"-DPython_EXECUTABLE={sys.executable}"]
        ninja = _tool("ninja")
        if ninja:
            configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
        _run(configure)
    _run([cmake, "--build", BUILD_DIR, "--target", NAME, "--parallel", str(os.cpu_count() or 2)])
    return BUILD_DIR / "bridge_probe"


def _tests_use_the_in_place_build() -> bool:
    import cli
    return pathlib.Path(cli.__file__).resolve().parent == ROOT / "cli"


def load_bridge_probe():
    """The probe module: the developer build's when the tests import the in-place build of `cli`
    and it built the probe too, else one built now."""
    built_beside_source = any(BESIDE_SOURCE.glob(f"{NAME}.*.so")) or any(BESIDE_SOURCE.glob(f"{NAME}.*.pyd"))
    folder = BESIDE_SOURCE if built_beside_source and _tests_use_the_in_place_build() else _build()
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
    return importlib.import_module(NAME)
