// What ended a request to a service, told by the failure's type, and the one reading of a refused
// token built on it.
//
// A failure's text may quote an address (the request's URL, a redirect's target, a socket's peer)
// or a path, and an address may hold any digits or words ("127.0.0.1:40177", "files-token.example"),
// so no text of that kind is searched for words. Whether the service refused the token is read from
// the status of its error reply and from the service's own message in that reply, and nowhere else.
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
    // a name that cannot be looked up, a TLS failure, urllib's URLError, a WebSocket handshake or
    // connection that failed otherwise.
    Unreachable,
    // ServiceRequestError "timed_out", TimeoutError.
    TimedOut,
    // Any other OSError: the system's own failure on this machine (a missing file, a permission, a
    // full disk), or one that names no more than its words (OSError("...")).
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
    // Anything else: its type tells nothing of a service, only its own text is there to read.
    Other,
};

Kind kind_of(nb::handle exc);

// `cli.ServiceRequestError`, a RuntimeError shared by every module of the package: a request to
// a service failed. Its text is the caller's one-line wording; `kind` ("status", "unreachable",
// "timed_out", "too_large", "bad_reply"), `status` (the error reply's HTTP status, else None) and
// `service_message` (the error reply's body as text, else "") say what happened.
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

// How a caller reads a refusal of the token: the statuses that refuse by themselves, and the
// lower-case words that refuse when the service's own message holds them.
struct RefusalRule {
    std::span<const int> statuses;
    std::span<const char* const> markers;
};

// True when `exc` is the service's refusal of the token by `rule`: a Status failure whose status is
// one of the rule's, or whose service message, lower-cased, holds one of its markers. A failure of
// any other kind refused nothing: the address was a placeholder or unusable, the service never
// answered, or it answered with success.
bool is_refusal(nb::handle exc, const RefusalRule& rule);

}  // namespace cli::service_failure
