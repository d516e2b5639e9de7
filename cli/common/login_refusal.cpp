#include "cli/common/login_refusal.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <Python.h>

namespace cli::login_refusal {

namespace {

using Word = std::u32string;
using Words = std::vector<Word>;
using Set = std::initializer_list<std::u32string_view>;

bool in(std::u32string_view word, Set set) { return std::find(set.begin(), set.end(), word) != set.end(); }

// ---- the words of the grammar ----

// The login itself, as a phrase's head noun.
constexpr Set kLoginHeads = {U"token",     U"jwt",          U"credentials",    U"credential",
                             U"login",     U"session",      U"authentication", U"auth",
                             U"usertoken", U"accesstoken",  U"authtoken",      U"refreshtoken",
                             U"idtoken",   U"sessiontoken", U"bearertoken",    U"orvelotoken"};
// Heads a joined word ("access_token", "x-user-token") may end in.
constexpr Set kJoinedLoginHeads = {U"token", U"jwt", U"credentials", U"credential", U"session"};
// Nouns that say which login, before its head: "access token", "user session".
constexpr Set kLoginQualifiers = {
    U"access", U"auth", U"authentication", U"authorization", U"user", U"bearer", U"session", U"refresh", U"id",
    U"login",  U"jwt",  U"oauth",          U"oauth2",        U"api",  U"orvelo"};
// What else may open a login phrase: determiners and the adjectives a login takes.
constexpr Set kPhraseOpeners = {U"the",      U"a",        U"an",        U"your",     U"this",  U"that",
                                U"my",       U"our",      U"their",     U"its",      U"any",   U"current",
                                U"provided", U"supplied", U"given",     U"existing", U"valid", U"required",
                                U"active",   U"user's",   U"account's", U"client's"};
// A part of the login that fails with it: "token signature invalid", "token verification failed".
constexpr Set kLoginAspects = {U"signature", U"format", U"value", U"validation", U"verification", U"check", U"header"};
// Qualifiers that name the login's carrier without a login word: "the authorization header".
constexpr Set kCarrierQualifiers = {U"authorization", U"auth"};

// Said after the login phrase, these refuse it; said after a negation or a modal, they do not.
constexpr Set kRefusingPredicates = {U"expired",      U"invalid", U"revoked",    U"rejected",  U"refused",
                                     U"denied",       U"missing", U"required",   U"malformed", U"unrecognized",
                                     U"unrecognised", U"failed",  U"invalidated"};
// Said after the login phrase, these refuse it only when negated: "token is not valid".
constexpr Set kNegatedRefusingPredicates = {U"valid",    U"recognized", U"recognised", U"accepted",
                                            U"verified", U"validated",  U"active"};
// Said of the login phrase, these refuse it when negated or when the phrase opens with "no": the
// login was absent from the request ("credentials were not provided", "no token provided").
constexpr Set kAbsencePredicates = {U"provided", U"supplied", U"given",  U"present",
                                    U"sent",     U"included", U"passed", U"specified"};
// After "no <login phrase>" only: "no authorization token was found" says none came, while "session
// not found" tells of a lookup (of a thread, a record) and refuses nothing.
constexpr Set kNoneFoundPredicates = {U"found"};
// Predicates that may take an object: followed by a noun, the login lacks or was denied something
// else ("token missing required scope", "session denied access to the tool") and was not refused.
constexpr Set kTransitivePredicates = {U"missing", U"required", U"denied", U"refused", U"rejected"};
// Said before the login phrase, these refuse it: "invalid token", "rejected the token". Not
// "unrecognized": "unrecognized token" is what a parser says of a piece of its text (SQLite's
// 'unrecognized token: "#"', a JSON reader's "Unrecognized token '<'").
constexpr Set kRefusingModifiers = {U"invalid",      U"bad",          U"expired",         U"revoked",
                                    U"rejected",     U"refused",      U"malformed",       U"missing",
                                    U"unauthorized", U"unauthorised", U"unauthenticated", U"invalidated"};

// Verbs of checking a login: negated ("could not validate credentials", "unable to verify token",
// "failed to authenticate the session") they refuse the login phrase that is their object.
// Not "accept": "could not accept session" tells of a server too busy for a new one.
constexpr Set kCheckingVerbs = {U"validate", U"verify", U"authenticate", U"recognize", U"recognise"};
// Words before "to <checking verb>" that negate it.
constexpr Set kFailingBeforeTo = {U"unable", U"failed", U"fails"};
// Words that link a subject to its predicate without being a noun that could take it.
constexpr Set kAuxiliaries = {U"is",   U"are", U"was", U"were", U"be",  U"been", U"being", U"has",
                              U"have", U"had", U"got", U"gets", U"get", U"does", U"did",   U"do"};
constexpr Set kModals = {U"will", U"would", U"can", U"could", U"may", U"might", U"must", U"shall", U"should"};
constexpr Set kNegations = {U"not", U"never", U"cannot"};
constexpr Set kAdverbs = {U"already", U"now",    U"just",  U"recently", U"still",      U"also",
                          U"either",  U"longer", U"again", U"yet",      U"previously", U"currently"};
// What may follow a login phrase as its own modifier: "the token you supplied", "token provided".
constexpr Set kFollowers = {U"provided",  U"supplied", U"specified", U"given",    U"passed", U"sent",      U"received",
                            U"presented", U"used",     U"attached",  U"detected", U"found",  U"submitted", U"included",
                            U"you",       U"we",       U"i",         U"they",     U"that",   U"which",     U"who"};
constexpr Set kPrepositions = {U"for",   U"of",      U"on",     U"in",     U"at",     U"to",   U"from", U"by",
                               U"with",  U"without", U"via",    U"per",    U"into",   U"onto", U"over", U"under",
                               U"about", U"after",   U"before", U"during", U"within", U"as"};
constexpr Set kConjunctions = {U"and", U"or", U"nor", U"then", U"please"};
// Before these, a login phrase or predicate names whose login it is.
constexpr Set kOwnerPrepositions = {U"for", U"to", U"with", U"into", U"on", U"of", U"from", U"in"};
// Owners that are this program's user: "token expired for user 42", "not logged in to your account".
// "In <X>" names where the login was carried: "invalid token in the authorization header".
constexpr Set kOwnOwners = {U"user",    U"users",   U"account",      U"request",   U"requests", U"connection",
                            U"session", U"you",     U"api",          U"service",   U"server",   U"agent",
                            U"header",  U"headers", U"cookie",       U"websocket", U"orvelo",   U"it",
                            U"me",      U"us",      U"authorization"};
// Clause openers that cut the text: what follows them is a clause of its own.
constexpr Set kClauseCutters = {U"but",     U"however", U"although", U"though", U"because",
                                U"whereas", U"while",   U"so",       U"since"};
// Openers of a clause that states nothing: "if your session expired, ...".
constexpr Set kConditionals = {U"if", U"when", U"whenever", U"unless", U"once", U"whether", U"until"};
// Words that refuse as a whole message of their own.
constexpr Set kWholeMessageRefusals = {U"unauthorized", U"unauthorised", U"unauthenticated"};

bool is_value(std::u32string_view word) {
    return std::any_of(word.begin(), word.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
}

bool is_number(std::u32string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
}

bool ends_with_negation(std::u32string_view word) { return word.size() > 3 && word.ends_with(U"n't"); }

bool is_negation(const Words& w, size_t i) {
    if (in(w[i], kNegations) || ends_with_negation(w[i])) return true;
    return w[i] == U"no" && i + 1 < w.size() && w[i + 1] == U"longer";  // "no longer valid"
}

bool is_link(const Words& w, size_t i) {
    return in(w[i], kAuxiliaries) || in(w[i], kModals) || in(w[i], kAdverbs) || in(w[i], kFollowers) ||
           is_negation(w, i);
}

// A login word: one of the heads, or a word joined by "_" or "-" whose last part is one and whose
// other parts say which login ("access_token", "x-user-token"; not "max_tokens" or "re-login").
bool is_login_head(std::u32string_view word) {
    if (in(word, kLoginHeads)) return true;
    if (word.find_first_of(U"./@:+'") != std::u32string_view::npos) return false;
    size_t last = word.find_last_of(U"_-");
    if (last == std::u32string_view::npos || !in(word.substr(last + 1), kJoinedLoginHeads)) return false;
    size_t from = 0;
    while (from < last) {
        size_t to = word.find_first_of(U"_-", from);
        std::u32string_view part = word.substr(from, to - from);
        if (part != U"x" && !in(part, kLoginQualifiers)) return false;
        from = to + 1;
    }
    return true;
}

bool is_phrase_word(std::u32string_view word) {
    return in(word, kPhraseOpeners) || in(word, kLoginQualifiers) || is_login_head(word);
}

// w[i] is a part of a login that fails with it: "token signature", "authorization header".
bool is_login_aspect(const Words& w, size_t i) {
    if (i == 0 || !in(w[i], kLoginAspects)) return false;
    return is_login_head(w[i - 1]) || (w[i] == U"header" && in(w[i - 1], kCarrierQualifiers));
}

// The login phrase whose last word is w[end]: its first index, or npos when w[end] ends no login
// phrase. A word with digits right after the head names the token: "token ab12 expired".
size_t login_phrase_start(const Words& w, size_t end) {
    size_t head = end;
    if (is_value(w[end]) && end > 0 && is_login_head(w[end - 1])) {
        head = end - 1;
    } else if (is_login_aspect(w, end)) {
        head = end - 1;
    } else if (!is_login_head(w[end])) {
        return std::u32string::npos;
    }
    size_t start = head;
    while (start > 0 && is_phrase_word(w[start - 1])) --start;
    return start;
}

// True when "for|to|in|... <X>" at w[at] gives the login to someone other than the user. The
// phrase's own followers come first: "credentials supplied to the GitHub tool".
bool names_another_owner(const Words& w, size_t at) {
    while (at < w.size() && in(w[at], kFollowers)) ++at;
    if (at >= w.size() || !in(w[at], kOwnerPrepositions)) return false;
    size_t i = at + 1;
    while (i < w.size() && in(w[i], kPhraseOpeners)) ++i;
    if (i >= w.size()) return false;
    return !is_value(w[i]) && !in(w[i], kOwnOwners) && !is_login_head(w[i]);
}

// True when w[at] (the word after a predicate or a login phrase) ends what came before: the
// clause's end, a function word, a predicate or a value. Any other word is a noun that takes the
// login word as its modifier ("invalid token budget") or is the predicate's object ("token missing
// required scope").
bool ends_phrase(const Words& w, size_t at) {
    if (at >= w.size()) return true;
    std::u32string_view next = w[at];
    return is_link(w, at) || in(next, kPrepositions) || in(next, kConjunctions) || in(next, kRefusingPredicates) ||
           is_value(next);
}

// True when w[at] ends a predicate that may take an object: what else follows it begins that
// object, an adjective too ("token missing required scope").
bool ends_predicate(const Words& w, size_t at) {
    return at >= w.size() || is_link(w, at) || in(w[at], kPrepositions) || in(w[at], kConjunctions) || is_value(w[at]);
}

struct Linking {
    size_t subject_end;  // the word before the linking words; npos when none
    bool negated = false;
    bool modal = false;
};

// The linking words before w[predicate], read backwards.
Linking linking_before(const Words& w, size_t predicate) {
    Linking linking{std::u32string::npos};
    size_t i = predicate;
    while (i > 0 && is_link(w, i - 1)) {
        --i;
        if (is_negation(w, i)) linking.negated = true;
        if (in(w[i], kModals)) linking.modal = true;
    }
    if (i > 0) linking.subject_end = i - 1;
    return linking;
}

// The start of the subject phrase ending at w[end] for the predicate w[predicate], or npos. Only a
// credential's signature has a lifetime, so "signature has expired" says the login's expired.
size_t subject_start(const Words& w, size_t end, size_t predicate) {
    size_t start = login_phrase_start(w, end);
    if (start != std::u32string::npos || w[end] != U"signature" || w[predicate] != U"expired") return start;
    start = end;
    while (start > 0 && in(w[start - 1], kPhraseOpeners)) --start;
    return start;
}

// "the access token you supplied has expired", "credentials invalid", "token is not valid",
// "credentials were not provided", "no token provided".
bool subject_is_refused(const Words& w, size_t predicate) {
    const bool refusing = in(w[predicate], kRefusingPredicates);
    const bool absence = in(w[predicate], kAbsencePredicates);
    const bool none_found = in(w[predicate], kNoneFoundPredicates);
    if (!refusing && !absence && !none_found && !in(w[predicate], kNegatedRefusingPredicates)) return false;
    Linking linking = linking_before(w, predicate);
    if (linking.subject_end == std::u32string::npos) return false;
    size_t start = subject_start(w, linking.subject_end, predicate);
    if (start == std::u32string::npos) return false;
    const bool opened_by_no = start > 0 && w[start - 1] == U"no";
    if (opened_by_no) --start;
    if (start > 0 && !in(w[start - 1], kConjunctions) && !is_number(w[start - 1])) return false;
    if (names_another_owner(w, predicate + 1)) return false;
    if (in(w[predicate], kTransitivePredicates) && !ends_predicate(w, predicate + 1)) return false;
    if (opened_by_no) return (absence || none_found) && !linking.negated && !linking.modal;
    if (refusing) return !linking.negated && !linking.modal;
    return !none_found && linking.negated;  // "token is not valid", "could not be verified"
}

// w[i] refuses the login phrase after it: a refusing adjective or verb ("invalid", "rejected"), or a
// negated verb of checking ("could not validate", "unable to verify", "failed to authenticate").
bool refuses_its_object(const Words& w, size_t i) {
    if (in(w[i], kRefusingModifiers)) return i == 0 || !is_negation(w, i - 1);
    if (!in(w[i], kCheckingVerbs) || i == 0) return false;
    if (is_negation(w, i - 1)) return true;
    return i >= 2 && w[i - 1] == U"to" && in(w[i - 2], kFailingBeforeTo);
}

// "invalid token", "rejected the access token", "invalid token signature", "could not validate
// credentials".
bool object_is_refused(const Words& w, size_t modifier) {
    if (!refuses_its_object(w, modifier)) return false;
    // The phrase's words: openers ("the", "valid") only before its nouns.
    size_t end = modifier + 1;
    bool nouns = false;
    while (end < w.size()) {
        const bool noun = in(w[end], kLoginQualifiers) || is_login_head(w[end]) || is_login_aspect(w, end);
        if (!noun && (nouns || !in(w[end], kPhraseOpeners))) break;
        nouns = nouns || noun;
        ++end;
    }
    if (end == modifier + 1 || login_phrase_start(w, end - 1) == std::u32string::npos) return false;
    if (!ends_phrase(w, end)) return false;  // a noun follows: "invalid token budget"
    return !names_another_owner(w, end);
}

// "not logged in", "you have been logged out", "user not authenticated".
bool says_not_logged_in(const Words& w, size_t i) {
    size_t after = i + 1;
    if (w[i] == U"logged" || w[i] == U"signed") {
        if (after >= w.size()) return false;
        if (w[after] == U"out") return !linking_before(w, i).negated && !names_another_owner(w, after + 1);
        if (w[after] != U"in") return false;
        ++after;
    } else if (w[i] != U"authenticated") {
        return false;
    }
    return linking_before(w, i).negated && !names_another_owner(w, after);
}

// The parts of a word joined by "_" or "-" alone: an error code such as "invalid_token" or
// "TOKEN_EXPIRED" says what its parts say. Empty for any other word (a file or host name).
Words joined_parts(std::u32string_view word) {
    Words parts;
    if (word.find_first_of(U"_-") == std::u32string_view::npos ||
        word.find_first_of(U"./@:+'") != std::u32string_view::npos) {
        return parts;
    }
    size_t from = 0;
    while (from <= word.size()) {
        size_t to = std::min(word.find_first_of(U"_-", from), word.size());
        parts.emplace_back(word.substr(from, to - from));
        from = to + 1;
    }
    return parts;
}

bool clause_refuses(const Words& w) {
    for (size_t i = 0; i < w.size(); ++i) {
        if (subject_is_refused(w, i) || object_is_refused(w, i) || says_not_logged_in(w, i)) return true;
        Words parts = joined_parts(w[i]);
        if (!parts.empty() && clause_refuses(parts)) return true;
    }
    return false;
}

// ---- Chinese ----

bool is_cjk(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

constexpr Set kChineseSelfRefusals = {U"未登录", U"未登陆", U"未认证"};  // not logged in, not authenticated
// Login, token, session, credential, authentication, identity verification, authentication.
constexpr Set kChineseLoginWords = {U"登录", U"登陆", U"令牌",     U"会话", U"凭证",
                                    U"凭据", U"认证", U"身份验证", U"鉴权"};
// What may open a clause before its login word: user, your, current, account, access, identity.
constexpr Set kChineseOpeners = {U"的", U"用户", U"您", U"你", U"当前", U"账号", U"账户", U"访问", U"身份"};
constexpr Set kChineseLinks = {U"已经被", U"已经", U"已被", U"已", U"被"};  // already, been
constexpr Set kChineseAspects = {U"状态", U"信息"};                         // state, information
// Expired, invalid, revoked, withdrawn, failed, not legal, illegal.
constexpr Set kChinesePredicates = {U"失效", U"过期", U"无效", U"吊销", U"撤销", U"失败", U"不合法", U"非法"};
constexpr Set kChineseModifiers = {U"无效", U"非法", U"过期", U"失效", U"已过期", U"已失效"};

// `text` without the first of `set` it ends with; false when it ends with none.
bool drop_suffix(std::u32string_view& text, Set set) {
    while (text.ends_with(U' ')) text.remove_suffix(1);
    for (std::u32string_view s : set) {
        if (text.ends_with(s)) {
            text.remove_suffix(s.size());
            return true;
        }
    }
    return false;
}

bool is_ascii_word_char(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_'; }

// `text` without a login word it ends with; false when it ends with none.
bool drop_login_word(std::u32string_view& text) {
    while (text.ends_with(U' ')) text.remove_suffix(1);
    if (drop_suffix(text, kChineseLoginWords)) return true;
    size_t start = text.size();
    while (start > 0 && (is_ascii_word_char(text[start - 1]) || text[start - 1] == U'-')) --start;
    if (start == text.size() || !is_login_head(text.substr(start))) return false;
    text = text.substr(0, start);
    return true;
}

bool only_openers(std::u32string_view text) {
    while (text.ends_with(U' ')) text.remove_suffix(1);
    while (!text.empty()) {
        if (!drop_suffix(text, kChineseOpeners)) return false;
    }
    return true;
}

// `compact` is a clause with each run of white space as one space.
bool chinese_clause_refuses(std::u32string_view compact) {
    for (std::u32string_view self : kChineseSelfRefusals) {
        if (compact.find(self) != std::u32string_view::npos) return true;
    }
    for (size_t at = 0; at < compact.size(); ++at) {
        std::u32string_view rest = compact.substr(at);
        for (std::u32string_view predicate : kChinesePredicates) {
            if (!rest.starts_with(predicate)) continue;
            std::u32string_view before = compact.substr(0, at);
            drop_suffix(before, kChineseLinks);
            drop_suffix(before, kChineseAspects);
            if (drop_login_word(before) && only_openers(before)) return true;
        }
        for (std::u32string_view modifier : kChineseModifiers) {
            if (!rest.starts_with(modifier)) continue;
            std::u32string_view after = rest.substr(modifier.size());
            if (after.starts_with(U"的")) after.remove_prefix(1);
            while (after.starts_with(U' ')) after.remove_prefix(1);
            std::u32string_view login = after;
            if (!after.empty() && drop_login_word(login) && login.empty()) return true;
        }
    }
    return false;
}

// ---- clauses ----

struct Clause {
    Words words;
    std::u32string compact;  // the clause's text, each run of white space one space: for the Chinese forms
    bool states = true;      // false for a conditional clause
};

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
    return !is_cjk(c) && Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

bool is_joiner(char32_t c) {
    return c == U'_' || c == U'-' || c == U'.' || c == U'\'' || c == U'/' || c == U'@' || c == U':' || c == U'+';
}

bool is_space(char32_t c) {
    return c < 0x80 ? (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v')
                    : Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

// Characters that end a clause (when they join no word): ASCII punctuation of sentences and
// brackets, dashes, the ellipsis and the CJK punctuation that NFKC leaves as it is.
bool is_clause_break(char32_t c) {
    static constexpr std::u32string_view kBreaks =
        U".,;:!?()[]{}<>|\n\r-\u2013\u2014\u2026\u3001\u3002\u300c\u300d\u300e\u300f\u3010\u3011\u300a\u300b";
    return kBreaks.find(c) != std::u32string_view::npos;
}

std::vector<Clause> clauses_of(std::u32string_view text) {
    std::vector<Clause> clauses(1);
    Word word;
    auto end_clause = [&](bool states) {
        if (!clauses.back().words.empty() || !clauses.back().compact.empty()) clauses.emplace_back();
        clauses.back().states = states;
    };
    auto end_word = [&] {
        if (word.empty()) return;
        if (in(word, kClauseCutters)) {
            end_clause(true);
        } else if (in(word, kConditionals)) {
            end_clause(false);
        } else {
            clauses.back().words.push_back(word);
        }
        word.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i] == U'\u2019' ? U'\'' : text[i];
        const bool joins = is_joiner(c) && !word.empty() && i + 1 < text.size() && is_word_char(text[i + 1]);
        if (is_word_char(c) || joins) {
            word.push_back(c);
            clauses.back().compact.push_back(c);
            continue;
        }
        end_word();
        if (is_clause_break(c)) {
            end_clause(true);
        } else if (!is_space(c)) {
            clauses.back().compact.push_back(c);
        } else if (!clauses.back().compact.empty() && !clauses.back().compact.ends_with(U' ')) {
            clauses.back().compact.push_back(U' ');
        }
    }
    end_word();
    return clauses;
}

// "Unauthorized", "401 Unauthorized", "HTTP 401 Unauthorized", "未授权".
bool is_whole_message_refusal(const std::vector<Clause>& clauses) {
    Words all;
    std::u32string compact;
    for (const Clause& clause : clauses) {
        all.insert(all.end(), clause.words.begin(), clause.words.end());
        for (char32_t c : clause.compact) {
            if (c != U' ') compact.push_back(c);
        }
    }
    size_t i = 0;
    if (i < all.size() && all[i] == U"http") ++i;
    if (i < all.size() && all[i] == U"401") ++i;
    if (all.size() == i + 1 && in(all[i], kWholeMessageRefusals)) return true;
    return all.size() == i && (compact == U"未授权" || compact == U"401未授权" || compact == U"http401未授权");
}

// "line 3", "column 5", "position 0": a message that points to a place in a text is a parser's
// report, and its "token" is a piece of that text ("invalid token at line 3 column 5", expat's "not
// well-formed (invalid token): line 1, column 0").
constexpr Set kPlacesInText = {U"line", U"column", U"col", U"position", U"pos", U"offset", U"char", U"character"};

bool points_into_a_text(const std::vector<Clause>& clauses) {
    for (const Clause& clause : clauses) {
        const Words& w = clause.words;
        for (size_t i = 0; i + 1 < w.size(); ++i) {
            if (in(w[i], kPlacesInText) && is_number(w[i + 1])) return true;
        }
    }
    return false;
}

}  // namespace

bool says_login_refused(std::u32string_view text) {
    std::vector<Clause> clauses = clauses_of(text);
    if (is_whole_message_refusal(clauses)) return true;
    if (points_into_a_text(clauses)) return false;
    for (const Clause& clause : clauses) {
        if (clause.states && (clause_refuses(clause.words) || chinese_clause_refuses(clause.compact))) return true;
    }
    return false;
}

}  // namespace cli::login_refusal
