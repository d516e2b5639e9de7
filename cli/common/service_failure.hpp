// What ended a request to a service, told by the failure's type, and each service's rule for a
// refused login built on it: the one place where the program decides what a failure was.
//
// A failure's text may quote an address (the request's URL, a redirect's target, a socket's peer),
// a path or a reply, and any of them may hold any digits or words ("127.0.0.1:40177",
// "files-token.example", "tokenizer.json"), so no failure's text is searched for words.
//
// Words ask, a status decides. Whether a service refused the login is read from the status of its
// error reply where that status can mean a refusal, and from a close frame's code; that ends a
// session or a run as a refused login. A service's own words (its message in a 401 or 403 reply, a
// close frame's reason, a failure code's message) may at most ask for one refresh of a saved login
// before the next try, whose status then decides: a wrong reading of words costs one refresh and one
// more try, so the simple marker test serves, and when in doubt it asks.
#pragma once

#include <span>

#include <nanobind/nanobind.h>

namespace cli::service_failure {

namespace nb = nanobind;

enum class Kind {
    // UnconfiguredAddressError (cli/common/placeholder_address.hpp): nothing was looked up or sent.
    Unconfigured,
    // The service answered with an error status: a service request's error reply (ServiceRequestError
    // "status", a redirect that was not followed included), or the agent's refusal of the
    // WebSocket handshake (websockets' InvalidStatus).
    Status,
    // The request was not delivered or its connection broke before the reply was whole by its
    // framing: ServiceRequestError "unreachable", a refused or reset connection (ConnectionError),
    // an OSError whose errno says no route to the network or host, a name that cannot be looked up,
    // a TLS failure, urllib's URLError, a reply cut short or that is no HTTP (http.client's
    // HTTPException), a WebSocket handshake or connection that failed otherwise.
    Unreachable,
    // ServiceRequestError "timed_out", TimeoutError.
    TimedOut,
    // Any other OSError that names a file or carries an errno: the system's own failure on this
    // machine (a missing file, a permission, a full disk, too many open files). Shown by its own
    // text. An OSError with neither names no more than its words (asyncio's "Multiple exceptions:
    // ..." of a connect) and is Other.
    Local,
    // ServiceRequestError "too_large": the reply is larger than the program reads.
    TooLarge,
    // ServiceRequestError "bad_reply": what answered sent no reply the program reads (not HTTP, its
    // headers unreadable, an encoded body), or the service answered with success but its reply is
    // not what the request reads (not UTF-8 text, not JSON, a value missing). Its text may quote
    // the reply.
    BadReply,
    // UnusableAddressError (below): no request can be made to the address; nothing was looked up
    // or sent. Its text quotes the address or a part of it.
    UnusableAddress,
    // Anything else: its type tells nothing of what failed, and its text is not read.
    Other,
};

Kind kind_of(nb::handle exc);

// `cli.ServiceRequestError`, a RuntimeError shared by every module of the package: a request to
// a service failed. Its text is the caller's one-line wording; `kind` ("status", "unreachable",
// "timed_out", "too_large", "bad_reply"), `status` (the error reply's HTTP status, else None) and
// `service_message` (the error reply's body as text, quoted as the text quotes it, else "") say
// what happened; `words_ask_for_login` whether the whole body, not only its quote, carries a login
// marker (below).
nb::handle error_class();
// Binds the class in `m` as well (a module's own errors are its attributes); called at load by each
// module that raises it.
void define_error(nb::module_& m);
// Raises ServiceRequestError(text) of `kind` (Status, Unreachable, TimedOut, TooLarge or BadReply)
// with `cause` attached (None for none).
[[noreturn]] void raise_failure(Kind kind, nb::handle text, nb::handle status, nb::handle service_message,
                                nb::handle cause, bool words_ask_for_login = false);

// `cli.UnusableAddressError`, a ValueError shared by every module of the package: an address no
// request can be made to (a scheme the client does not speak, a port that is no number, no host),
// refused before anything is looked up or sent. Bound in `m` by define_error as well.
nb::handle unusable_address_class();
// Raises UnusableAddressError(text) with `cause` attached (None for none).
[[noreturn]] void raise_unusable_address(nb::handle text, nb::handle cause);

// ---- each service's refusal of the login ------------------------------------------------------
// A 3xx or 5xx reply, any other 4xx (its body speaks of the request: a file's name or type), a
// success reply the program cannot read and a failure of any other kind refused nothing.

// The statuses by which one service refuses the login.
struct RefusalRule {
    std::span<const int> statuses;
};

inline constexpr int kUnauthorized[] = {401};
inline constexpr int kUnauthorizedOrForbidden[] = {401, 403};
// The agent's handshake: 401. A 403 there is the service's policy about the address, not the login.
inline constexpr RefusalRule kAgentRefusal{kUnauthorized};
// The file service: 401. Its 403 speaks of the file as often as of the login: only its words may ask.
inline constexpr RefusalRule kFileServiceRefusal{kUnauthorized};
// The user service: 401 and 403, whose one concern is the login.
inline constexpr RefusalRule kUserServiceRefusal{kUnauthorizedOrForbidden};

// True when `exc` is the service's refusal of the login by `rule`: a Status failure whose status is
// one of the rule's.
bool is_refusal(nb::handle exc, const RefusalRule& rule);

// The agent's close frame refused the login: the code 4401 (HTTP's 401 in the private range). `code`
// is None when no close frame came. Its reason only asks (below).
bool close_refuses_login(nb::handle code);

// ---- words that ask -------------------------------------------------------------------------

// Lower-cased substrings that mark a text as a rejected login or token, tried in this order: the
// auth marker test's words.
inline constexpr const char* kLoginMarkers[] = {"401",   "invalidstatus", "invalid status", "usertoken",
                                                "token", "unauthorized",  "未登录",         "已失效"};

// The marker test: true when the lower-cased text form of `text` contains one of `markers` as a
// substring. Time in the size of the text, for each marker; any value whose text form can be made.
bool carries_marker(nb::handle text, std::span<const char* const> markers);

// True when `status` can mean a refused login (401, 403), and the whole of `body`, the error reply's,
// carries a login marker: its words ask. Read where the whole body is still at hand, as a reply's
// quote may end before the words; the failure raised keeps the answer (`words_ask_for_login`).
bool body_asks_for_login(nb::handle status, nb::handle body);

// ---- what a failure says of the login: one typed answer -----------------------------------------

enum class LoginAnswer {
    kNothing,   // it refused nothing: it is shown by itself
    kWordsAsk,  // the service's words ask for one renewal; the next try's status decides
    kRefused,   // a status or code refused the login: it decides
};

// What `exc` says of the login by the service's `rule`: kRefused for a status of the rule; kWordsAsk
// for an error reply whose body's words asked (body_asks_for_login, as it was raised); else
// kNothing: any other failure, whose text is never read for words, and a refused handshake, read from
// its status alone.
LoginAnswer login_answer(nb::handle exc, const RefusalRule& rule);

// A rejection raised for a service's answer about a token (the OAuth module's InvalidTokenError)
// carries that answer as `login_answer` ("refused" or "words_ask"), so whoever answers the rejection
// reads it from the rejection alone.
void carry_login_answer(nb::handle rejection, LoginAnswer answer);
// The answer a rejection carries; one that carries none (made elsewhere) was a refusal.
LoginAnswer carried_login_answer(nb::handle rejection);

}  // namespace cli::service_failure
