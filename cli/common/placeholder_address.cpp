#include "cli/common/placeholder_address.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/runtime_class.hpp"

namespace cli::placeholder_address {

namespace {

constexpr const char* kClassName = "UnconfiguredAddressError";

struct Names {
    const char* key;      // the error's `service`
    const char* display;  // what the address is of, in the error text
};

Names names_of(Service service) {
    switch (service) {
        case Service::Agent: return {"agent", "agent service"};
        case Service::UserService: return {"user_service", "user service"};
        case Service::LoginPage: return {"login_page", "login page"};
        case Service::FileService: return {"file_service", "file service"};
    }
    return {"service", "service"};
}

// The name as the lookup would send it: the IDNA form maps full-width letters and ideographic
// full stops to ASCII; a name that has no IDNA form is compared as written.
nb::str lookup_form(nb::handle host) {
    try {
        return py::lower(host.attr("encode")("idna").attr("decode")("ascii"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::borrow<nb::str>(host);
    }
}

bool under_reserved_domain(nb::handle host) {
    nb::object name = lookup_form(host).attr("rstrip")(".");
    return name.equal(nb::str("invalid")) || py::truthy(name.attr("endswith")(".invalid"));
}

nb::object make_error_class() {
    return runtime_class::package_exception(
        kClassName, PyExc_Exception, "A service address is a placeholder: the deployment has not configured it.");
}

}  // namespace

nb::handle error_class() {
    static Kept shared;
    return shared.get_or_make(make_error_class);
}

void define_error(nb::module_& m) { m.attr(kClassName) = error_class(); }

bool is_unconfigured(nb::handle exc) { return nb::isinstance(exc, error_class()); }

nb::object placeholder_host(nb::handle url) {
    nb::object host;
    try {
        host = py::import("urllib.parse").attr("urlsplit")(py::str(url)).attr("hostname");
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();  // the client refuses the URL itself, before any lookup
    }
    if (host.is_none() || !under_reserved_domain(host)) return nb::none();
    return host;
}

void require_configured(nb::handle url, Service service) {
    nb::object host = placeholder_host(url);
    if (host.is_none()) return;
    Names names = names_of(service);
    nb::object error = error_class()(
        nb::str("the {} address is not configured ({} is a placeholder)").format(nb::str(names.display), host));
    error.attr("service") = nb::str(names.key);
    error.attr("host") = host;
    raise_instance(error);
}

}  // namespace cli::placeholder_address
