"""An attachment upload as a session makes it, with its one token refresh when the file service
rejects the token: the run's settings, a real (unconnected) agent client and one attachment file.

    cfg, client, attachments = upload_session(file_service.base_url, user_service_env, tmp_path)
    save_refreshable_login(user_service_env)          # the session's login, saved: the refresh renews it
    entries = upload(cfg, client, attachments)
"""
from __future__ import annotations

import asyncio
import pathlib
import time


def upload_session(file_api_url: str, user_service, tmp_path: pathlib.Path) -> tuple:
    """cfg, client and a one-file attachment list for an upload to `file_api_url`, logged in with
    "first-token" as "user-1" at `user_service`."""
    from cli import helm_desk as hd

    path = tmp_path / "report.csv"
    path.write_text("a,b\n1,2\n")
    cfg = {"file_api_url": file_api_url, "user_id": "user-1", "token": "first-token",
           "oauth_base_url": user_service.base_url, "oauth_client_id": "orvelo-cli"}
    client = hd.AgentWsV3Client(hd.WireLinkConfig(base_url="ws://127.0.0.1:9/v3", user_id="user-1",
                                                  user_token="first-token"))
    return cfg, client, [hd.LocalAttachment(path=str(path))]


def save_refreshable_login(user_service, access: str = "first-token", user: str = "user-1") -> None:
    """Saves a login for `user` whose refresh token `user_service` takes; its access token is the
    session's ("first-token") unless `access` names another: then the session's token is a given
    one, for which the saved login may only stand in."""
    from cli import helm_desk as hd

    _, refresh = user_service.issue_tokens(user)
    hd.save_tokens(hd.OAuthTokens(access_token=access, refresh_token=refresh, expires_in=7200,
                                  saved_at=time.time(), oauth_base_url=user_service.base_url,
                                  client_id="orvelo-cli"))


def upload(cfg: dict, client, attachments: list) -> list:
    """Runs the session's upload with its one refresh; returns the uploaded entries."""
    from cli import helm_desk as hd

    return asyncio.run(hd._upload_attachments_with_auth_retry(
        cfg=cfg, client=client, thread_id="t-1", attachments=attachments, debug=False))
