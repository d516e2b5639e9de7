// Whether a service's own words say that the user's login was refused: one small grammar, read the
// same way for every service (the agent's close reason, the file service's 403 body, the user
// service's envelope message).
//
// The costs are not equal: a refusal missed costs one reconnect or one failed upload (and the next
// handshake's 401 tells), while a refusal misread ends a session or spends the one-time refresh
// token. So the grammar says yes only where the words leave no doubt, and no otherwise.
//
// The text (case-folded, NFKC) is cut into clauses (at . , ; : ! ? brackets, dashes, their CJK
// forms, and before "but", "however", "because", "while", ...); a clause opened by "if", "when",
// "unless", "once", "whether" or "until" states nothing and is skipped. A clause is cut into
// whole words (letters and digits of any script; "_", "-", ".", "'", "/", "@", ":" and "+" between
// two such characters join them, so "token.json", "max_tokens" and "x/token" are words of their
// own and none is the login word).
// A clause refuses when one of these holds:
//   - a login noun phrase is the subject of a refusing predicate: "[the|your|valid|...]
//     [access|user|bearer|session|...] token|jwt|session|login|credentials|authentication|auth
//     [signature|format|validation|...] [a word with digits, the token's value]" (or "authorization
//     header"; or "signature" alone before "expired", as only a credential's signature has a
//     lifetime), followed only by linking words (is, has been, you supplied, no longer, ...) and
//     then "expired", "invalid", "revoked", "rejected", "refused", "denied", "missing",
//     "required", "malformed", "unrecognized", "failed", or a negated "valid", "recognized",
//     "accepted", "verified", "validated", "active", or a negated "provided", "supplied", "sent"
//     and the like (the login was absent: "credentials were not provided"), or these and "found"
//     after a phrase opened by "no" ("no authorization token was found"; "session not found" tells
//     of a lookup and refuses nothing). "missing", "required", "denied", "refused" and "rejected"
//     followed by a noun or an adjective take an object and refuse nothing ("token missing required
//     scope"). Nothing but "and", "or", "then" or a status number may stand before the phrase
//     in its clause (a preposition or another noun there makes it someone else's: "quota for this
//     token has expired", "GitHub session expired"), and a negation or a modal voids a refusing
//     predicate ("has not expired", "will expire");
//   - a refusing adjective or verb takes the login phrase as its object: "invalid token", "bad
//     credentials", "rejected the token", "invalid or expired access token", or a negated verb of
//     checking does ("could not validate credentials", "unable to verify token", "failed to
//     authenticate the session"), with the login word the phrase's last noun:
//     after it comes the clause's end, a function word, a predicate or a value, never another word
//     (a noun there makes the login word its modifier: "invalid token budget", "unauthorized token
//     usage"). Not "unrecognized token": parsers say that of a piece of their text;
//   - "not logged in", "not signed in", "logged out", "not authenticated";
//   - the parts of a word joined by "_" or "-" do by these rules, as a clause of their own: the
//     error codes "invalid_token", "TOKEN_EXPIRED" (not "max_tokens_exceeded", "token_limit").
// After the phrase or the predicate (and its followers: "supplied", "provided", ...), "for|to|with|
// on|of|in <X>" hands the login to X unless X is the user, the request, a header, a cookie, the
// account, a number and the like ("token expired for user 42", "invalid token in the authorization
// header" refuse; "invalid credentials for github", "session expired in sandbox" do not).
// A message that points to a place in a text ("line 3", "column 5", "position 0") is a parser's
// report and refuses nothing ("invalid token at line 3 column 5").
// A whole message that is just "Unauthorized" or "Unauthenticated" (perhaps after "401" or "HTTP
// 401") refuses; either word inside a longer message refuses only as the adjective of a login phrase.
// An instruction to log in ("please log in again") states no refusal by itself.
// In Chinese: 未登录/未登陆/未认证 (not logged in, not authenticated); a login word (登录, 登陆, 令牌,
// 会话, 凭证, 凭据, 认证, 身份验证, 鉴权, or an English login word) at the clause's start (after 用户, 您的, 当前 and
// the like) directly followed by an optional 已/已经/已被/被 and 失效, 过期, 无效, 吊销, 撤销, 失败,
// 不合法 or 非法; or 无效/非法/过期/失效 (的) before a login word that ends the clause. A whole message
// of 未授权 refuses.
#pragma once

#include <string_view>

namespace cli::login_refusal {

// `text` is the message lower-cased (case-folded) and NFKC-normalised.
bool says_login_refused(std::u32string_view text);

}  // namespace cli::login_refusal
