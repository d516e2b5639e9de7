"""The program's package in a folder the test owns, for the `.env` the program looks for: in the folder
of its installed `cli` package or a folder above it, never in the working folder.

    def test_x(package_site, orvelo):
        package_site.write_dotenv("HELM_DESK_LANGUAGE=fr\\n")            # in site/cli
        package_site.write_dotenv("...", folder=package_site.site.parent)  # two folders up
        result = orvelo("--query", "q")                                  # loads the linked package
        seen = package_site.settings_seen(["HELM_DESK_LANGUAGE"])        # the environment after loading

Fixture `package_site` (tests/kit/fixtures_package.py) links the files of the package the suite
imports (`__init__.py` and the built modules) into `<tmp_path>/site/cli` and puts `<tmp_path>/site`
first on PYTHONPATH for every child the test starts; `use_package_site(folder, monkeypatch)` does the
same for another folder. A `sitecustomize.py` written into the site folder (kit/site_patch.py) runs in
those children too. The links are found under their own names, as
the program's search walks by name, so the child's package folder is `site/cli` (`cli.__file__` is
not resolved).

`settings_seen(names, cwd=None, env=None)` runs the program's entry in a child with the session
replaced by a stand-in that reports the named variables as the session would see them (`env` on top
of the test's environment, None removing a name); it returns
`Seen(values, returncode, stderr)`, `values` None when the entry ended before the session.

`dotenv_on_search_path(folder)` is the `.env` the program would stop at when its search starts at
`folder`, or None: the kit's guard (fixtures_package.py) fails the whole run when one lies on the
real package's search path or above the suite's temp folder, where it would configure every test.
"""
from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import subprocess
import sys

import cli
from kit.fixtures_cli import child_environment

REAL_PACKAGE = pathlib.Path(os.path.dirname(os.path.abspath(cli.__file__)))
_MODULE_SUFFIXES = (".so", ".pyd")

_SETTINGS_SEEN = """
import json, os, sys
import cli.helm_desk as hd
names = json.loads(sys.argv[1])
async def run_cli(args):
    print(json.dumps({name: os.environ.get(name) for name in names}))
hd.run_cli = run_cli
hd._initialize_console_runtime = lambda: None
sys.argv = ["orvelo"]
sys.exit(hd.main())
"""


def dotenv_on_search_path(folder: os.PathLike):
    """The first `.env` that is no folder, from `folder` upwards (by name, as the program walks)."""
    folder = os.path.abspath(folder)
    while True:
        candidate = os.path.join(folder, ".env")
        try:
            os.stat(candidate)
            if not os.path.isdir(candidate):
                return candidate
        except (FileNotFoundError, NotADirectoryError):
            pass
        except OSError:
            return candidate  # the program stops at a name it cannot examine
        parent = os.path.abspath(os.path.join(folder, os.pardir))
        if parent == folder:
            return None
        folder = parent


@dataclasses.dataclass
class Seen:
    values: dict  # None when the entry ended before the session started
    returncode: int
    stderr: str


class PackageSite:
    def __init__(self, site: pathlib.Path):
        self.site = site
        self.package = site / "cli"
        self.package.mkdir(parents=True)
        for entry in REAL_PACKAGE.iterdir():
            if entry.name == "__init__.py" or entry.name.endswith(_MODULE_SUFFIXES):
                (self.package / entry.name).symlink_to(entry)

    def write_dotenv(self, content, folder: os.PathLike = None, mode: int = 0o644) -> pathlib.Path:
        """Writes `content` (text or bytes) as `.env` in `folder` (the package folder by default)."""
        path = pathlib.Path(folder or self.package) / ".env"
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
        path.chmod(mode)
        return path

    def settings_seen(self, names, cwd: os.PathLike = None, env: dict = None) -> Seen:
        """The values of `names` the session would see after the entry loaded the `.env`."""
        child_env = child_environment(env)
        done = subprocess.run([sys.executable, "-c", _SETTINGS_SEEN, json.dumps(list(names))], cwd=cwd,
                              env=child_env, capture_output=True, text=True, timeout=60)
        assert "Traceback" not in done.stderr, done.stderr
        return Seen(json.loads(done.stdout) if done.stdout else None, done.returncode, done.stderr)


def use_package_site(site: os.PathLike, monkeypatch) -> PackageSite:
    """Links the package into `site`/cli and puts `site` first on PYTHONPATH for the test's children."""
    linked = PackageSite(pathlib.Path(site))
    rest = [part for part in os.environ.get("PYTHONPATH", "").split(os.pathsep) if part]
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(linked.site), *rest]))
    return linked
