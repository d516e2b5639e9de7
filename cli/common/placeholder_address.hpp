// Service addresses under the reserved top-level domain "invalid" (RFC 6761): the built-in defaults
// of a deployment that has not been configured. Such a name never resolves, yet looking it up still
// sends a query to the machine's name servers and on to the network's, so no address under it is
// ever looked up: each place that contacts a service checks the address here first.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::placeholder_address {

namespace nb = nanobind;

enum class Service { Agent, UserService, LoginPage, FileService };

// The host of `url` (lower-cased, as the URL parser gives it) when it is "invalid" or a name under
// it, in any letter case or form the name lookup maps to it, with or without the root's trailing
// dot; None for any other URL, a malformed one included.
nb::object placeholder_host(nb::handle url);

// Ends the process when `url` is a placeholder: SystemExit carrying one line that names the
// service's address and how to set it, printed by the host on the way out, with status 1. As an
// exit request it passes every handler of ordinary errors, so no fallback or retry contacts it.
void require_configured(nb::handle url, Service service);

}  // namespace cli::placeholder_address
