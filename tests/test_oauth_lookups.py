"""Token validation and account lookup against the kit's user service."""
import pytest

import cli.oauth as oauth
from kit.user_service import Reply, fail, ok

VALIDATE = "api/user/validUserToken.do"
GET_USER = "web/user/getUser.do"


def test_validation_request_on_the_wire(user_service):
    access, _ = user_service.issue_tokens("u-77")
    assert oauth.fetch_user_id_from_token(user_service.base_url, access) == "u-77"
    [request] = user_service.requests
    assert (request.method, request.path) == ("POST", "/orvelo/user/" + VALIDATE)
    assert request.body == ('{"orveloToken": "%s"}' % access).encode()
    assert request.header("Orvelo-Authorization") == access
    assert request.header("Content-Type") == "application/json"


@pytest.mark.parametrize("reply, expected", [
    (ok({"userId": "", "user_id": 0, "id": "  abc  "}), "abc"),
    (ok({"userId": 42}), "42"),
    (ok("0"), "orvelo_evaluation_user"),
    (ok({"userId": "0"}), "orvelo_evaluation_user"),
    (ok({"userId": 0}), None),
    (ok({"userId": "   "}), None),
    (ok(True), None), (ok(False), None), (ok(None), None), (ok(0), None), ({"code": 200}, None),
    (ok(12345), "12345"),
    ({"code": "200", "data": " u9 "}, "u9"),
])
def test_validation_reply_to_user_id(user_service, reply, expected):
    user_service.script(VALIDATE, reply)
    assert oauth.fetch_user_id_from_token(user_service.base_url, "tok") == expected


@pytest.mark.parametrize("reply, message", [
    (fail(500, "server says no", key="msg"), "Token rejected by auth server (code=500). server says no"),
    (fail(500), "Token rejected by auth server (code=500)."),
    ({"code": 401, "msg": "", "message": "  spaced  "}, "Token rejected by auth server (code=401).   spaced"),
    ({"data": {"userId": "u"}}, "Token rejected by auth server (code=None)."),
])
def test_validation_failure_code_is_a_rejection(user_service, reply, message):
    user_service.script(VALIDATE, reply)
    with pytest.raises(oauth.InvalidTokenError) as info:
        oauth.fetch_user_id_from_token(user_service.base_url, "tok")
    assert str(info.value) == message
    assert info.value.__cause__ is None


@pytest.mark.parametrize("status, body, rejected", [
    (401, b"nope", True),
    (403, b"forbidden", True),
    (500, b"oops", False),
    (500, b"Unauthorized caller", False),  # a 5xx body speaks of the service, not the login
    (502, b"code 403 upstream", False),
])
def test_validation_http_failure(user_service, status, body, rejected):
    user_service.script(VALIDATE, Reply(status=status, body=body))
    url = user_service.url(VALIDATE)
    if not rejected:
        assert oauth.fetch_user_id_from_token(user_service.base_url, "tok") is None
        return
    with pytest.raises(oauth.InvalidTokenError) as info:
        oauth.fetch_user_id_from_token(user_service.base_url, "tok")
    assert str(info.value) == f"Token rejected by auth server. HTTP {status} calling {url}: {body.decode()}"
    assert isinstance(info.value.__cause__, RuntimeError)


def test_validation_without_token_or_service(user_service):
    assert oauth.fetch_user_id_from_token(user_service.base_url, "") is None
    assert oauth.fetch_user_id_from_token(user_service.base_url, None) is None
    assert user_service.requests == []
    base = user_service.base_url
    user_service.stop()
    assert oauth.fetch_user_id_from_token(base, "tok") is None


def test_account_request_on_the_wire(user_service):
    user_service.accounts["u1"] = "  shop-main  "
    assert oauth.fetch_durudodu_account(user_service.base_url, "u1", "tk") == "shop-main"
    assert oauth.fetch_durudodu_account(user_service.base_url, "u1") == "shop-main"
    with_token, without = user_service.requests
    assert (with_token.method, with_token.path, with_token.query, with_token.body) == (
        "GET", "/orvelo/user/" + GET_USER, "", b"")
    names = [n.lower() for n in with_token.header_names()]
    assert names.index("x-user-id") < names.index("orvelo-authorization") < names.index("x-user-token")
    assert (with_token.header("x-user-id"), with_token.header("Orvelo-Authorization"),
            with_token.header("x-user-token")) == ("u1", "tk", "tk")
    assert without.header("Orvelo-Authorization") is None and without.header("x-user-token") is None


@pytest.mark.parametrize("reply, expected", [
    (ok({"account": " acct "}), "acct"),
    (ok({"account": ""}), None), (ok({"account": "  "}), None), (ok({}), None),
    (ok("acct"), None), (ok(["acct"]), None),
    (fail(404, "user missing", key="msg"), None),
])
def test_account_reply(user_service, reply, expected):
    user_service.script(GET_USER, reply)
    assert oauth.fetch_durudodu_account(user_service.base_url, "u1", "tk") == expected


@pytest.mark.parametrize("reply, token, message", [
    (fail(401, "  Token expired  ", key="msg"), "tk", "Token rejected by user-info endpoint (code=401). Token expired"),
    (fail(401, "Token expired", key="msg"), None, None),
    ({"code": 500, "message": "用户未登录"}, "tk", "Token rejected by user-info endpoint (code=500). 用户未登录"),
    ({"code": 500, "message": "凭证已失效"}, "tk", "Token rejected by user-info endpoint (code=500). 凭证已失效"),
    ({"code": 500, "msg": "", "message": "UNAUTHORIZED"}, "tk",
     "Token rejected by user-info endpoint (code=500). UNAUTHORIZED"),
    ({"code": 500, "message": "database down"}, "tk", None),
    ({"code": 500, "message": "session token has been revoked"}, "tk",
     "Token rejected by user-info endpoint (code=500). session token has been revoked"),
    # words about something else that carry a marker still ask (the caller lets no words end the run)
    ({"code": 429, "message": "token quota exceeded, retry later"}, "tk",
     "Token rejected by user-info endpoint (code=429). token quota exceeded, retry later"),
    ({"code": 500, "message": "\u6587\u4ef6\u5df2\u5931\u6548"}, "tk",  # the file is no longer valid
     "Token rejected by user-info endpoint (code=500). \u6587\u4ef6\u5df2\u5931\u6548"),
    # words that refuse the login yet carry no marker do not ask
    ({"code": 500, "message": "session expired, please log in again"}, "tk", None),
    ({"code": 500, "message": "\u4f1a\u8bdd\u8fc7\u671f\u65f6\u95f4\u4e3a30\u5206\u949f"}, "tk", None),
])
def test_account_failure_code(user_service, reply, token, message):
    user_service.script(GET_USER, reply)
    if message is None:
        assert oauth.fetch_durudodu_account(user_service.base_url, "u1", token) is None
        return
    with pytest.raises(oauth.InvalidTokenError) as info:
        oauth.fetch_durudodu_account(user_service.base_url, "u1", token)
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_account_http_rejection_needs_a_token(user_service):
    user_service.script(GET_USER, Reply(status=401, body=b"who are you"))
    assert oauth.fetch_durudodu_account(user_service.base_url, "u1") is None
    assert oauth.fetch_durudodu_account(user_service.base_url, "u1", "") is None
    with pytest.raises(oauth.InvalidTokenError) as info:
        oauth.fetch_durudodu_account(user_service.base_url, "u1", "tk")
    assert str(info.value).startswith("Token rejected by user-info endpoint. HTTP 401 calling ")
    assert oauth.fetch_durudodu_account(user_service.base_url, "", "tk") is None
    assert len(user_service.requests) == 3


def test_invalid_token_error_class():
    assert str(oauth.InvalidTokenError()) == "Token is invalid or expired."
    assert str(oauth.InvalidTokenError("custom")) == "custom"
    assert issubclass(oauth.InvalidTokenError, Exception)
    assert not issubclass(oauth.InvalidTokenError, RuntimeError)
    assert oauth.InvalidTokenError.__doc__ == "Raised when the auth server explicitly rejects a token."


SECRET = "tok-secret-123456"


@pytest.mark.parametrize("lookup, path, reply", [
    ("user", VALIDATE, Reply(status=401, body=b"token tok-secret-123456 is not valid")),
    ("user", VALIDATE, fail(500, "bad token tok-secret-123456", key="msg")),
    ("account", GET_USER, Reply(status=403, body=b"denied for tok-secret-123456")),
    ("account", GET_USER, fail(401, "token tok-secret-123456 expired")),
])
def test_rejection_never_shows_the_token(user_service, lookup, path, reply):
    """A service that echoes the token back: the rejection (and its cause) show it masked only."""
    user_service.script(path, reply)
    with pytest.raises(oauth.InvalidTokenError) as info:
        if lookup == "user":
            oauth.fetch_user_id_from_token(user_service.base_url, SECRET)
        else:
            oauth.fetch_durudodu_account(user_service.base_url, "u1", SECRET)
    cause = info.value.__cause__
    shown = [str(info.value)] + ([str(cause), cause.service_message] if cause else [])
    assert all(SECRET not in text and "tok-secr…" in text for text in shown), shown
