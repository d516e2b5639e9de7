"""pytest fixture `file_service`: a started `kit.file_service.FileService` on 127.0.0.1, stopped
after the test. See kit/file_service.py for its API (recorded uploads, scripted replies)."""
import pytest

from kit.file_service import FileService


@pytest.fixture
def file_service():
    svc = FileService().start()
    try:
        yield svc
    finally:
        svc.stop()
