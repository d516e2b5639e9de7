// One request to a service of the program (the user service, the file service) through urllib,
// with two bounds that urllib alone does not give:
// - time: the whole exchange (connect, TLS handshake, sending, the reply's headers, every redirect
//   followed, and the body read through read_body) ends within its time-out, counted from `open`.
//   Each blocking step gets only the time that is left; once none is, it fails with
//   TimeoutError("timed out"). A name lookup is the host's and is not bounded.
//   Sending the request body is one of those steps: a caller that sends a large body gives its
//   sending time in the time-out (an upload's grows with the file's size).
// - size: a reply body is read up to kReplyCapBytes; a larger one is not read further.
//
//   nb::object reply = service_http::open(request, 20.0, service_http::Redirects::Follow);
//   std::optional<nb::bytes> body = service_http::read_body(reply);  // nullopt: over the cap
//
// The urllib openers behind `open` are kept for the module's life, one per redirect rule, and shared
// by threads. They take the process's proxy settings, and on Python 3.12 and later its certificate
// settings (SSL_CERT_FILE), when first used: the program sets its environment before any request,
// and a later change in the same process is not seen.
//
// Errors are urllib's own (HTTPError before URLError), as from urllib.request.urlopen; a time-out
// while connecting or sending arrives as URLError, one while reading the reply as TimeoutError.
#pragma once

#include <cstddef>
#include <optional>

#include <nanobind/nanobind.h>

namespace cli::service_http {

namespace nb = nanobind;

// The largest reply body read from a service, and the same as text for failure lines.
inline constexpr std::size_t kReplyCapBytes = 4 * 1024 * 1024;
inline constexpr const char* kReplyCapText = "4 MiB";

enum class Redirects {
    // http and https redirects are followed (cli/common/token_redirect.hpp: the token headers
    // stay on their origin; a placeholder or other-scheme target is refused, an error reply).
    Follow,
    // Every redirect is the error reply it is (HTTPError with its status): a request that must
    // reach the address it was sent to, such as an upload.
    Refuse,
};

// Sends `request` (a urllib.request.Request) and returns the reply once its headers are read. The
// time-out starts now and bounds the exchange, also the body read later from this reply.
nb::object open(nb::handle request, double timeout_seconds, Redirects redirects);

// The reply's whole body, or nullopt when it is larger than kReplyCapBytes (by its Content-Length,
// before reading, or once more than that has arrived).
std::optional<nb::bytes> read_body(nb::handle reply);

// At most kReplyCapBytes of a body, for quoting an error reply.
nb::bytes read_head(nb::handle reply);

}  // namespace cli::service_http
