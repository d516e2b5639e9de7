"""Attachment upload with one forced token refresh, against the kit's file service and user service
and a real (unconnected) agent client."""
import pytest

from cli import helm_desk as hd
from kit.upload_session import save_refreshable_login, upload, upload_session


@pytest.fixture
def session(user_service_env, file_service, tmp_path):
    """cfg, client and one attachment file for an upload."""
    return upload_session(file_service.base_url, user_service_env, tmp_path)


def tokens_sent(file_service):
    return [r.header("x-user-token") for r in file_service.uploads]


def test_upload_succeeds_first_time(session, file_service, user_service_env):
    cfg, client, attachments = session
    entries = upload(cfg, client, attachments)
    assert [e["file_path"] for e in entries] == ["uploads/t-1/report.csv"]
    assert tokens_sent(file_service) == ["first-token"]
    assert user_service_env.requests == []


def test_unknown_user_id_uploads_with_an_empty_one(session, file_service):
    # The user service could not name the token's owner: the upload still goes out, without x-user-id.
    cfg, client, attachments = session
    cfg["user_id"] = None
    entries = upload(cfg, client, attachments)
    assert [e["file_path"] for e in entries] == ["uploads/t-1/report.csv"]
    (request,) = file_service.uploads
    assert not request.has_header("x-user-id") and request.part("user_id").text == ""


def test_rejected_upload_is_retried_with_a_refreshed_token(session, file_service, user_service_env):
    cfg, client, attachments = session
    save_refreshable_login(user_service_env)
    file_service.reply_status(401, "unauthorized")
    entries = upload(cfg, client, attachments)
    assert len(entries) == 1
    new_token = cfg["token"]
    assert new_token != "first-token" and new_token in user_service_env.access_tokens
    assert client.config.user_token == new_token
    assert tokens_sent(file_service) == ["first-token", new_token]


def test_failure_without_auth_marker_is_raised_at_once(session, user_service_env, tmp_path):
    cfg, client, _ = session
    missing = [hd.LocalAttachment(path=str(tmp_path / "missing.csv"))]
    with pytest.raises(FileNotFoundError, match="Attachment not found: "):
        upload(cfg, client, missing)
    assert cfg["token"] == "first-token" and user_service_env.requests == []


def test_missing_file_whose_path_mentions_token_is_no_rejection(session, user_service_env, tmp_path):
    # A path is no word of a service: the refresh token is not spent on a file that is not there.
    cfg, client, _ = session
    save_refreshable_login(user_service_env)
    missing = [hd.LocalAttachment(path=str(tmp_path / "token-401.txt"))]
    with pytest.raises(FileNotFoundError):
        upload(cfg, client, missing)
    assert user_service_env.requests_to("web/oauth/refresh.do") == []
    assert cfg["token"] == "first-token"


def test_no_refresh_available_reraises_the_first_failure(session, file_service):
    cfg, client, attachments = session
    file_service.reply_status(401, "first failure")
    with pytest.raises(RuntimeError, match="first failure"):
        upload(cfg, client, attachments)
    assert cfg["token"] == "first-token" and client.config.user_token == "first-token"
    assert len(file_service.uploads) == 1


def test_failing_retry_raises_the_second_failure_and_keeps_the_new_token(session, file_service,
                                                                         user_service_env):
    cfg, client, attachments = session
    save_refreshable_login(user_service_env)
    file_service.reply_status(401, "first failure")
    file_service.reply_status(500, "second failure")
    with pytest.raises(RuntimeError, match="second failure"):
        upload(cfg, client, attachments)
    assert cfg["token"] != "first-token" and client.config.user_token == cfg["token"]
    assert len(file_service.uploads) == 2


def test_placeholder_file_service_is_not_answered_with_a_refresh(session, user_service_env):
    # The address has "401" in it, yet nothing rejected the token: nothing was sent anywhere.
    import cli
    cfg, client, attachments = session
    save_refreshable_login(user_service_env)
    cfg["file_api_url"] = "https://files-401.orvelo.invalid"
    with pytest.raises(cli.UnconfiguredAddressError):
        upload(cfg, client, attachments)
    assert cfg["token"] == "first-token" and user_service_env.requests == []


# A given token (the saved login holds another): words never renew the saved login; a 401 lets it
# stand in only when the user service names it as the run's user ("user-1"); a run that knows no user
# (the service named no one at start-up) does not renew it. Otherwise the first failure stands, and
# the saved login went nowhere but the user service.
@pytest.mark.parametrize("status, body, saved_user, run_user, stands_in", [
    (401, "who are you", "user-1", "user-1", True),
    (401, "who are you", "user-2", "user-1", False),
    (401, "who are you", None, "user-1", False),
    (401, "who are you", "user-1", None, False),
    (403, "token expired", "user-1", "user-1", False),
    (403, "forbidden", "user-1", "user-1", False),
], ids=["401-same-user", "401-other-user", "401-no-saved-login", "401-run-user-unknown", "403-words-same-user",
        "403-no-words"])
def test_a_given_token_lets_the_saved_login_stand_in_only_for_its_user(session, file_service, user_service_env,
                                                                      status, body, saved_user, run_user, stands_in):
    cfg, client, attachments = session
    cfg["user_id"] = run_user
    if saved_user:
        save_refreshable_login(user_service_env, access="saved-access", user=saved_user)
    file_service.reply_status(status, body)
    if stands_in:
        assert len(upload(cfg, client, attachments)) == 1
    else:
        with pytest.raises(RuntimeError, match=f"Upload failed \\({status}\\)"):
            upload(cfg, client, attachments)
    renewed = status == 401 and saved_user is not None and run_user is not None
    assert len(user_service_env.requests_to("web/oauth/refresh.do")) == int(renewed)
    new_tokens = [r.json()["orveloToken"] for r in user_service_env.requests_to("api/user/validUserToken.do")]
    assert len(new_tokens) == int(renewed) and "saved-access" not in new_tokens
    assert tokens_sent(file_service) == ["first-token", *new_tokens[:int(stands_in)]]
    assert cfg["token"] == client.config.user_token == (new_tokens[0] if stands_in else "first-token")
