// What ended a request to a service, told by the failure's type, and each service's rule for a
// refused login built on it: the one place where the program decides what a failure was.
//
// A failure's text may quote an address (the request's URL, a redirect's target, a socket's peer),
// a path or a reply, and any of them may hold any digits or words ("127.0.0.1:40177",
// "files-token.example", "tokenizer.json"), so no failure's text is searched for words. Whether a
// service refused the login is read from the status of its error reply where that status can mean a
// refusal (401, 403), from the service's own message in such a reply, and from a close frame's code
// (with the reason the service gave under the code that carries one); nowhere else.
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
// what happened.
nb::handle error_class();
// Binds the class in `m` as well (a module's own errors are its attributes); called at load by each
// module that raises it.
void define_error(nb::module_& m);
// Raises ServiceRequestError(text) of `kind` (Status, Unreachable, TimedOut, TooLarge or BadReply)
// with `cause` attached (None for none).
[[noreturn]] void raise_failure(Kind kind, nb::handle text, nb::handle status, nb::handle service_message,
                                nb::handle cause);

// `cli.UnusableAddressError`, a ValueError shared by every module of the package: an address no
// request can be made to (a scheme the client does not speak, a port that is no number, no host),
// refused before anything is looked up or sent. Bound in `m` by define_error as well.
nb::handle unusable_address_class();
// Raises UnusableAddressError(text) with `cause` attached (None for none).
[[noreturn]] void raise_unusable_address(nb::handle text, nb::handle cause);

// ---- each service's refusal of the login ------------------------------------------------------
// A 3xx or 5xx reply, any other 4xx (its body speaks of the request: a file's name or type), a
// success reply the program cannot read and a failure of any other kind refused nothing.

// How one service refuses the login in an error reply.
struct RefusalRule {
    std::span<const int> statuses;  // the statuses that refuse by themselves
    // A 401 or 403 reply not refusing by its status alone refuses when the service's own message in
    // it names the login refused (names_login_refused).
    bool reads_message;
};

inline constexpr int kUnauthorized[] = {401};
inline constexpr int kUnauthorizedOrForbidden[] = {401, 403};
// The agent's handshake: 401. Its refusal's body is not read: a 403 there is the service's
// policy about the address, not the login.
inline constexpr RefusalRule kAgentRefusal{kUnauthorized, false};
// The file service: 401, or a 403 whose message names the login refused.
inline constexpr RefusalRule kFileServiceRefusal{kUnauthorized, true};
// The user service: 401 and 403, whose one concern is the login.
inline constexpr RefusalRule kUserServiceRefusal{kUnauthorizedOrForbidden, false};

// True when `exc` is the service's refusal of the login by `rule`: a Status failure whose status is
// one of the rule's, or a 401/403 one whose message the rule reads and names the login refused.
bool is_refusal(nb::handle exc, const RefusalRule& rule);

// True when the service's own words say that the user's login was refused, by the one grammar of
// cli/common/login_refusal.hpp ("the access token provided has expired", "invalid token", "not
// logged in", a whole message "Unauthorized", 登录已失效), and never where a limit, a budget, a tool,
// a file or a model is what was refused ("token limit exceeded", "Unauthorized tool call",
// "token.json is a reserved name"). Every service's words are read by it: the file service's 403
// body, the agent's 1008 close reason and the user service's envelope message. A JSON text is read
// by its string values, each a clause of its own, never by its keys ({"token_expired": false}).
bool names_login_refused(nb::handle text);

// The agent's close frame refused the login: the code 4401 (HTTP's 401 in the private range), or
// 1008 (policy violation) with a reason that names the login refused. `code` and `reason` are None
// when no close frame came.
bool close_refuses_login(nb::handle code, nb::handle reason);

}  // namespace cli::service_failure
