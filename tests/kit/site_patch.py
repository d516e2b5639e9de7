"""Start-up patches for an `orvelo` child: a `sitecustomize` module that the child imports at start.

    env = site_patch_env(tmp_path / "site", "import cli.oauth as o\\no.X = 1\\n")
    result = orvelo("--query", "q", env=env)

`site_patch_env(folder, source)` writes `source` as `folder/sitecustomize.py` (making the folder) and
returns the environment entries that put the folder first on PYTHONPATH, ahead of what the test's
environment already has there (the in-place build).
"""
from __future__ import annotations

import os
import pathlib


def site_patch_env(folder: os.PathLike, source: str) -> dict:
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "sitecustomize.py").write_text(source, encoding="utf-8")
    return {"PYTHONPATH": os.pathsep.join([str(folder), os.environ.get("PYTHONPATH", "")])}
