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
    # what authorization servers, token libraries and web frameworks send
    "invalid_grant: Refresh token expired",
    "The access token expired",
    "Token is expired",
    "token has invalid claims: token is expired",
    "token is expired by 5m3s",
    "Token expired at 2024-01-01T00:00:00Z",
    "IDX10223: Lifetime validation failed. The token is expired.",
    "The access token provided is expired, revoked, malformed, or invalid for other reasons.",
    "The refresh token is invalid or has expired",
    "Access token has expired or is not yet valid",
    "Given token not valid for any token type",
    "Request had invalid authentication credentials.",
    "Invalid authentication credentials",
    "Expired token",
    "Expired JWT",
    "jwt malformed",
    "ID token expired",
    "The user's session has expired",
    "Session has expired, please re-login",
    "Credentials have expired",
    "Token was revoked",
    "access token is missing or invalid",
    "Token verification failed",
    "Unauthorized: Access is denied due to invalid credentials.",
    "Access denied: invalid token",
    "Invalid token in Authorization header",
    "Login expired",
    "User not logged in",
    "Not authenticated",
    "HTTP 401: Unauthorized",
    "Unauthorized.",
    "UNAUTHENTICATED",
    # only a credential's signature has a lifetime
    "Signature has expired",
    # a bad login, a login not active
    "Bad credentials",
    "Token is not active",
    # no login came with the request, or it could not be checked
    "Authentication credentials were not provided.",
    "No token provided",
    "No authorization token was found",
    "token not provided",
    "Could not validate credentials",
    "Unable to verify token",
    "Failed to validate token",
    "Missing Authorization Header",
    "auth header invalid",
    # a JSON body speaks in its texts
    '{"message": "Unauthorized"}',
    '{"detail": "Could not validate credentials"}',
    '{"statusCode": 401, "error": "Unauthorized", "message": "Invalid token"}',
    '{"error": "invalid_grant", "error_description": "Token is not active"}',
    # Chinese: authentication failed (three ways), login expired, invalid token, session expired,
    # not logged in or login expired, request failed: token expired
    "\u8ba4\u8bc1\u5931\u8d25",
    "\u8eab\u4efd\u9a8c\u8bc1\u5931\u8d25",
    "\u9274\u6743\u5931\u8d25",
    "\u767b\u5f55\u5df2\u8fc7\u671f\uff0c\u8bf7\u91cd\u65b0\u767b\u5f55",
    "\u4ee4\u724c\u65e0\u6548",
    "token\u65e0\u6548",
    "\u65e0\u6548\u7684token",
    "\u4f1a\u8bdd\u5df2\u8fc7\u671f",
    "\u60a8\u7684\u767b\u5f55\u5df2\u8fc7\u671f",
    "Token \u8fc7\u671f\u4e86",
    "\u672a\u767b\u5f55\u6216\u767b\u5f55\u5df2\u8fc7\u671f",
    "\u8bf7\u6c42\u5931\u8d25\uff1a\u4ee4\u724c\u5df2\u8fc7\u671f",
    # other spellings of the same words
    "token\u00a0expired",
    "\uff34\uff2f\uff2b\uff25\uff2e \uff25\uff38\uff30\uff29\uff32\uff25\uff24",
    "TOKEN\tEXPIRED",
    "the token is invalid\x00",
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
    # the model's tokens
    "rate limit exceeded",
    "Token limit reached for model gpt",
    "max tokens exceeded",
    "Too many tokens in request",
    "context length exceeded: 9000 tokens",
    "invalid token count",
    "Invalid tokenizer",
    "Token budget expired",
    "your token quota has expired",
    "Request rejected: session token limit exceeded",
    "max-tokens expired",
    "max_tokens: invalid",
    # a parser's token: a piece of a text, often with its place in it
    'unrecognized token: "#"',
    "JSON Parse error: Unrecognized token '<'",
    "Unexpected token < in JSON at position 0",
    "SyntaxError: Invalid or unexpected token",
    "not well-formed (invalid token): line 1, column 0",
    "invalid token at line 3 column 5",
    "Invalid token 'foo' at position 5",
    # the login lacks or is denied something else
    "permission denied for token scope",
    "Token has insufficient scope",
    "insufficient_scope",
    "The token does not have the required scopes",
    "Token missing required scope: files.write",
    "Session missing user id",
    "Tool call unauthorized",
    "You are not authorized to use this tool",
    "Unauthorized model: gpt-5",
    "unauthorized request to tool browser.open",
    "Unauthorized, but tool call retried",
    "the tool says: unauthorized",
    # another session, another service's login
    "upload session expired",
    "\u4e0a\u4f20\u4f1a\u8bdd\u5df2\u8fc7\u671f",  # upload session expired
    "the session's file expired",
    "Sandbox session expired, restarting",
    "Your MCP server session expired",
    "Your GitHub token has expired",
    "OAuth token for Google Drive expired",
    "Invalid OAuth token for the Google Drive connector",
    "Session expired for sandbox abc123",
    "Tool call failed: session expired in sandbox",
    "token expired in the browser tool",
    "Token expired for https://api.code-host.example",
    "Invalid credentials supplied to the GitHub tool",
    "Missing credentials for tool shell.exec",
    "Invalid token in tool response",
    "Request signature has expired",
    "Could not validate model credentials",
    # no refusal said: a session that idled, ended or was not found is not a refused login, and the
    # next handshake tells if it was
    "Your session has timed out",
    "session has ended",
    "Session not found",
    "Could not accept session: server full",
    "sessions quota exhausted",
    "token usage expired",
    "invalid JSON in token field",
    'The "token" field is invalid',
    "Invalid signature",
    "API key expired",
    "credentials file missing",
    "credentials.json missing",
    "authentication service unavailable",
    "Authentication service failed",
    "Failed to create session: invalid model",
    "Too many login attempts",
    "login rate limit exceeded",
    "Token never expires",
    "no token budget provided",
    "Bad request: token count must be positive",
    # a JSON body's keys name fields and say nothing
    '{"token_expired": false, "error": "rate limit"}',
    '{"session": {"expired": false}, "error": "quota"}',
    '{"error": "unauthorized_client", "error_description": "tool not allowed"}',
    '{"error": "unauthorized", "error_description": "Token limit exceeded"}',
    # Chinese: token count over the cap, over the token limit, file expired, model not authorised,
    # tool call not authorised, no permission for the file, file verification failed
    "\u4ee4\u724c\u6570\u8d85\u8fc7\u4e0a\u9650",
    "\u8d85\u51fatoken\u9650\u5236",
    "\u6587\u4ef6\u5df2\u8fc7\u671f",
    "\u6a21\u578b\u672a\u6388\u6743",
    "\u5de5\u5177\u8c03\u7528\u672a\u6388\u6743",
    "\u65e0\u6743\u9650\u8bbf\u95ee\u8be5\u6587\u4ef6",
    "\u6587\u4ef6\u9a8c\u8bc1\u5931\u8d25",
]


@pytest.mark.parametrize("text", REFUSING)
def test_words_that_refuse_the_login(text):
    assert hd._names_login_refused(text) is True


@pytest.mark.parametrize("text", NOT_REFUSING)
def test_words_that_refuse_something_else_or_nothing(text):
    assert hd._names_login_refused(text) is False


@pytest.mark.parametrize("value", [None, 401, 3.5, b"token expired", bytearray(b"token expired"), ["token expired"],
                                   {"error": "invalid_token"}, "", "{", '{"error": ', "[[[[" * 5000 + "]]]]" * 5000])
def test_what_is_no_text_refuses_nothing(value):
    assert hd._names_login_refused(value) is False


def test_a_text_of_its_own_kind_is_read_as_text():
    class Reason(str):
        pass
    assert hd._names_login_refused(Reason("token expired")) is True
