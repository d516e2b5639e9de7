// The one request to a service of the program (the user service, the file service), through urllib,
// with its failures told apart by type (cli/common/service_failure.hpp) and worded by its caller.
//
//   nb::bytes body = service_http::send({url, "POST", data, headers, 20.0, Redirects::Follow,
//                                        placeholder_address::Service::UserService},
//                                       &my_wording);
//
// Two bounds that urllib alone does not give:
// - time: the whole exchange (connect, TLS handshake, sending, the reply's headers, every redirect
//   followed, and the body) ends within its time-out, counted from the start of `send`. Each
//   blocking step gets only the time that is left; once none is, it fails with
//   TimeoutError("timed out"). A name lookup is the host's and is not bounded.
//   Sending the request body is one of those steps: a caller that sends a large body gives its
//   sending time in the time-out (an upload's grows with the file's size).
// - size: a reply body is read up to kReplyCapBytes; a larger one is not read further.
//
// The urllib openers behind `send` are kept for the module's life, one per redirect rule, and shared
// by threads. They take the process's proxy settings, and on Python 3.12 and later its certificate
// settings (SSL_CERT_FILE), when first used: the program sets its environment before any request,
// and a later change in the same process is not seen.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

#include "cli/common/placeholder_address.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/token_redirect.hpp"

namespace cli::service_http {

namespace nb = nanobind;

// The largest reply body read from a service, and the same as text for failure lines.
inline constexpr std::size_t kReplyCapBytes = 4 * 1024 * 1024;
inline constexpr const char* kReplyCapText = "4 MiB";

using Redirects = token_redirect::Redirects;

struct Request {
    nb::handle url;      // str
    const char* method;  // "GET", "POST"
    nb::handle body;     // bytes, or None
    nb::handle headers;  // dict of header name to value
    double timeout_seconds;
    Redirects redirects;
    placeholder_address::Service service;  // whose address `url` is
};

// A failed request, for its caller to word.
struct Failure {
    service_failure::Kind kind;  // Status, Unreachable, TimedOut or TooLarge
    nb::object status;           // Status: the error reply's HTTP status; else None
    nb::str service_message;     // Status: the error reply's body, decoded as UTF-8 with U+FFFD for
                                 // undecodable bytes, up to the cap ("" when it cannot be read); else ""
    nb::object redirect_target;  // Status, a redirect not followed: its target as
                                 // token_redirect::shown_target names it; else None
    nb::str reason;              // Unreachable, TimedOut: the client's reason as text; else ""
};

// The caller's one-line text of a failure of the request to `url`.
using Wording = nb::str (*)(const Failure& failure, nb::handle url);

// Sends `request` and returns the whole body of its 2xx reply. Fails with:
// - UnconfiguredAddressError when the URL is a placeholder, before anything is looked up or sent;
// - ServiceRequestError (service_failure.hpp), its text from `wording` with the value of every
//   token header the request carries masked (a service may echo the token back), the client's own
//   error as its cause: an error status ("status", after any redirect followed; a redirect not
//   followed is its own status), a request that could not be delivered ("unreachable", or
//   "timed_out" when connecting or sending ran out of time), a body over kReplyCapBytes
//   ("too_large");
// - UnusableAddressError (a ValueError, service_failure.hpp) with the client's own words and error
//   as its cause, for a URL the client cannot use (no http or https, a port that is no number);
// - the host's own error, untranslated, for a time-out or a broken connection while waiting for or
//   reading the reply (TimeoutError, OSError).
nb::bytes send(const Request& request, Wording wording);

}  // namespace cli::service_http
