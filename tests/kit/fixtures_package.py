"""Fixture `package_site` (tests/kit/package_site.py) and the guard that keeps a stray `.env` out of the
suite: the program reads the `.env` in its package folder or any folder above it, so one there, or
above the suite's temp folder, would configure every test."""
import pytest

from kit.package_site import REAL_PACKAGE, dotenv_on_search_path, use_package_site


@pytest.fixture(scope="session", autouse=True)
def no_stray_dotenv(tmp_path_factory):
    for start in (REAL_PACKAGE, tmp_path_factory.getbasetemp()):
        found = dotenv_on_search_path(start)
        if found:
            pytest.exit(f"{found} lies on the program's .env search path from {start}: it would configure "
                        "the runs of the suite; move it away", returncode=4)


@pytest.fixture
def package_site(tmp_path, monkeypatch):
    """The package linked into tmp_path/site/cli, first on PYTHONPATH for every child of the test."""
    return use_package_site(tmp_path / "site", monkeypatch)
