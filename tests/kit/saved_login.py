"""A saved login in a HOME, as a login leaves it: `~/.orvelo/auth.json` for a user service's OAuth
settings and the program's client id, issued `expiresIn` 7200 seconds ago at most.

    saved = save_login(home, user_service, "u-1")               # a login the service knows
    saved = save_login(home, user_service, "u-1", access="old-access")  # its access token unknown
    saved = save_login(home, user_service, "u-1", refresh="ref-unknown")  # its refresh refused
    saved.access, saved.refresh                                 # the tokens written
    saved.text                                                  # the file's exact text
    saved.path.read_text() == saved.text                        # untouched since

The fixture `saved_login` (tests/kit/fixtures_user_service.py) is this function for the test's HOME:
`saved_login(user_service, "u-1", ...)`.
"""
from __future__ import annotations

import dataclasses
import json
import pathlib
import time


@dataclasses.dataclass
class SavedLogin:
    path: pathlib.Path
    access: str
    refresh: str
    text: str

    def now(self) -> dict:
        """What the file holds now."""
        return json.loads(self.path.read_text())


def save_login(home: pathlib.Path, service, user: str = "u-1", *, access: str | None = None,
               refresh: str | None = None) -> SavedLogin:
    """Writes the login of `user` at `service` (tokens it issued, unless `access` or `refresh` is
    given) as the credentials file of `home`."""
    issued_access, issued_refresh = service.issue_tokens(user)
    access = issued_access if access is None else access
    refresh = issued_refresh if refresh is None else refresh
    folder = pathlib.Path(home) / ".orvelo"
    folder.mkdir(exist_ok=True)
    text = json.dumps({"accessToken": access, "refreshToken": refresh, "expiresIn": 7200, "saved_at": time.time(),
                       "oauth_base_url": service.base_url, "client_id": "orvelo-cli"})
    (folder / "auth.json").write_text(text)
    return SavedLogin(folder / "auth.json", access, refresh, text)
