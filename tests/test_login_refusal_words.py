"""Whether a service's own words say that the user's login was refused: one rule for every service's
words (the agent's close reason, the file service's 403 body, the user service's envelope message).
A login word must be what the refusal is said of; a limit, budget, tool, file or model beside it
refuses nothing, and when in doubt the words refuse nothing (a missed refusal costs one reconnect, a
misread one ends the session or spends the refresh token)."""
import pytest

import cli.helm_desk as hd

REFUSING = [
    # the login phrase as the subject of the refusal
    "token expired",
    "JWT expired",
    "Session expired, please log in again",
    "credentials invalid",
    "your token has been revoked",
    "the token you supplied is expired",
    "the access token provided has expired",
    "Your session has expired.",
    "Bearer token is no longer valid",
    "token is not valid",
    "Token isn\u2019t valid",
    "The token could not be verified",
    "authentication failed",
    "Login required",
    "valid session token required",
    "token signature invalid",
    "access_token expired",
    "x-user-token missing",
    "token ab12cd34 expired",
    "token expired for user 42",
    "Error: token expired",
    "401 Unauthorized: token expired",
    "The refresh token was revoked by an administrator.",
    "Token invalid or expired",
    # the login phrase as the object of the refusal
    "invalid token",
    "Invalid or expired access token",
    "rejected the bearer token",
    "Malformed JWT in request",
    "invalid token provided",
    "unauthorized token",
    # an error code whose parts say it
    "invalid_token",
    '{"error": "invalid_token", "error_description": "The access token expired"}',
    "TOKEN_EXPIRED",
    # the login as such
    "You are not logged in",
    "user not authenticated",
    "You have been logged out.",
    # a whole message
    "Unauthorized",
    "  unauthorized. ",
    "401 Unauthorized",
    "HTTP 401 Unauthorized",
    "Unauthenticated",
    # Chinese: not logged in, login no longer valid, token expired, invalid token, not authorised
    "\u7528\u6237\u672a\u767b\u5f55",
    "\u767b\u5f55\u5df2\u5931\u6548\uff0c\u8bf7\u91cd\u65b0\u767b\u5f55",
    "token\u5df2\u5931\u6548",
    "Token \u5df2\u8fc7\u671f",
    "\u60a8\u7684\u4ee4\u724c\u5df2\u8fc7\u671f",
    "\u767b\u5f55\u72b6\u6001\u5df2\u5931\u6548",
    "\u65e0\u6548\u7684\u4ee4\u724c",
    "\u672a\u6388\u6743",
]

NOT_REFUSING = [
    # a limit, budget, tool, file or model beside a login word
    "message rejected: token limit exceeded",
    "request failed: token budget exhausted",
    "Unauthorized tool call: shell.exec",
    "Unauthorized file type: .exe",
    "upload rejected: token.json is a reserved name",
    "session limit reached",
    "invalid token budget",
    "Tool not authorized for this token",
    "Rate limit exceeded for token abc",
    "max_tokens exceeded for model",
    "context token limit reached",
    "rejected token usage",
    "token count invalid",
    "quota for this token has expired",
    "the model refused: tokenizer.json missing",
    "invalid file name: session.log",
    "Unauthorized access to shell.exec",
    "permission denied for tool browser.open",
    "max_tokens_exceeded",
    "token_limit_exceeded",
    "invalid_token_count",
    '{"error": "file_rejected", "file": "token.json"}',
    # someone else's login
    "GitHub session expired",
    "sandbox session expired",
    "invalid credentials for github",
    "not logged in to github",
    # no refusal said
    "token has not expired",
    "token will expire in 5 minutes",
    "the token is valid",
    "If your session expired, log in again",
    "please login",
    "please log in again",
    "max_token expired",
    "re-login required",
    "token refresh failed",
    "Connection closed: unauthorized model",
    # Chinese: token count over the limit, token not expired, file type not allowed
    "token\u6570\u91cf\u8d85\u51fa\u9650\u5236",
    "token\u672a\u8fc7\u671f",
    "\u6587\u4ef6\u7c7b\u578b\u975e\u6cd5",
]


@pytest.mark.parametrize("text", REFUSING)
def test_words_that_refuse_the_login(text):
    assert hd._names_login_refused(text) is True


@pytest.mark.parametrize("text", NOT_REFUSING)
def test_words_that_refuse_something_else_or_nothing(text):
    assert hd._names_login_refused(text) is False


@pytest.mark.parametrize("value", [None, 401, b"token expired", ""])
def test_what_is_no_text_refuses_nothing(value):
    assert hd._names_login_refused(value) is False
