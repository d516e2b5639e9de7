// The body of an HTTP error reply (urllib's HTTPError), for the one-line error texts that quote it.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::error_reply {

namespace nb = nanobind;

// The body decoded as UTF-8, undecodable bytes replaced by U+FFFD; only its first
// service_http::kReplyCapBytes are read. A body that cannot be read (the connection breaks off
// part-way, the time-out passes) gives "", so the status still reaches the error text.
// The reply is closed afterwards. Ctrl+C and other non-ordinary errors pass through.
nb::str body_text(nb::handle http_error);

}  // namespace cli::error_reply
