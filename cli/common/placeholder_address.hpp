// Service addresses under the reserved top-level domain "invalid" (RFC 6761): the built-in defaults
// of a deployment that has not been configured. Such a name never resolves, yet looking it up still
// sends a query to the machine's name servers and on to the network's, so no address under it is
// ever looked up: each place that contacts a service checks the address here first.
//
// The check fails the one operation that needed the address, with UnconfiguredAddressError; whether
// the run can go on without it, and how the user sets the address, is the program's to say.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::placeholder_address {

namespace nb = nanobind;

// The service whose address is checked; the error carries its key ("agent", "user_service",
// "login_page", "file_service") as `service`.
enum class Service { Agent, UserService, LoginPage, FileService };

// The host of `url` (lower-cased, as the URL parser gives it) when it is "invalid" or a name under
// it, in any letter case or form the name lookup maps to it, with or without the root's trailing
// dot; None for any other URL, a malformed one included.
nb::object placeholder_host(nb::handle url);

// Raises UnconfiguredAddressError when `url` is a placeholder: an ordinary error (an Exception),
// "the <service> address is not configured (<host> is a placeholder)", with `service` (the key)
// and `host`. Nothing has been sent or looked up when it is raised.
void require_configured(nb::handle url, Service service);

// `cli.UnconfiguredAddressError`: one class for every module of the package, so a module catches
// what a sibling raised (cli/common/runtime_class.hpp, package_exception).
nb::handle error_class();
// Binds that class in `m` as well, under the same name (a module's own errors are its attributes);
// called at load by each module that raises or reports it, so the package has it from then on.
void define_error(nb::module_& m);

// True when `exc` is an UnconfiguredAddressError.
bool is_unconfigured(nb::handle exc);

}  // namespace cli::placeholder_address
