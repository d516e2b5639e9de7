"""A folder of package files served over HTTP on 127.0.0.1, as a wheel server or a package index is
to the host's installer, and small wheels to put in it.

    with FolderServer(tmp_path / "wheels") as wheels:
        build_wheel(wheels.folder, "orvelo_cli", "99.0.0", requires=["orvelo_probe_dep"])
        ... wheels.url ...                    # for --find-links: the folder's listing page
        ... wheels.requested                  # every path asked for, in order

A package index is the same server on a folder laid out as "simple/<project>/<files>":
`index_folder(root, wheel_paths)` builds it, and `wheels.url + "simple/"` is its index URL.

An installer held in progress: `FolderServer(folder, held=True)` answers no request (each waits,
unanswered, until the server stops), and `wait_requested()` returns once a request has come.
"""
from __future__ import annotations

import base64
import functools
import hashlib
import pathlib
import shutil
import threading
import time
import zipfile
from http.server import SimpleHTTPRequestHandler

from kit.local_http import ServedOverHttp, serve_http


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{name},sha256={digest},{len(data)}"


def build_wheel(folder: pathlib.Path, name: str, version: str, requires=()) -> pathlib.Path:
    """Writes a pure-Python wheel of `name` (one module, `<name>_probe`, holding its version) into `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    info = f"{name}-{version}.dist-info"
    files = {
        f"{name}_probe.py": f"VERSION = {version!r}\n".encode(),
        f"{info}/METADATA": "".join([f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
                                     *(f"Requires-Dist: {r}\n" for r in requires)]).encode(),
        f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = [_record_line(path, data) for path, data in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    path = folder / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for member, data in files.items():
            wheel.writestr(member, data)
    return path


def index_folder(root: pathlib.Path, wheels) -> pathlib.Path:
    """Lays `wheels` out as a simple package index under root/"simple"; returns `root`."""
    for wheel in map(pathlib.Path, wheels):
        project = wheel.name.split("-")[0].replace("_", "-").lower()
        (root / "simple" / project).mkdir(parents=True, exist_ok=True)
        shutil.copy(wheel, root / "simple" / project / wheel.name)
    return root


class FolderServer(ServedOverHttp):
    """Serves `folder` (listing pages included) on a random 127.0.0.1 port and records each path asked
    for; `held`: answers none."""

    def __init__(self, folder: pathlib.Path, held: bool = False) -> None:
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.requested: list[str] = []
        self.port = 0
        self.held = held
        self._stopped = threading.Event()

    def start(self) -> "FolderServer":
        requested, held, stopped = self.requested, self.held, self._stopped

        class Handler(SimpleHTTPRequestHandler):
            def send_head(self):
                requested.append(self.path)
                if held:
                    stopped.wait()
                    return None  # no answer at all
                return super().send_head()

            def log_message(self, format, *args):  # keep test output quiet
                pass

        self._server = serve_http(functools.partial(Handler, directory=str(self.folder)), name="folder-server")
        self.port = self._server.server_address[1]
        return self

    def stop(self) -> None:
        self._stopped.set()  # a held request's thread ends too
        super().stop()

    def wait_requested(self, timeout: float = 30) -> None:
        deadline = time.monotonic() + timeout
        while not self.requested:
            assert time.monotonic() < deadline, "nothing was asked of the wheel server"
            time.sleep(0.05)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/"
