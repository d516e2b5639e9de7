#include "cli/common/placeholder_address.hpp"

#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"

namespace cli::placeholder_address {

namespace {

struct Setting {
    const char* name;  // what the address is of
    const char* how;   // the flag, where one exists, and the variable
};

Setting setting_of(Service service) {
    switch (service) {
        case Service::Agent:
            return {"agent service", "pass --url or set HELM_DESK_URL"};
        case Service::UserService:
            return {"user service", "set ORVELO_OAUTH_BASE_URL"};
        case Service::LoginPage:
            return {"login page", "set ORVELO_FRONTEND"};
        case Service::FileService:
            return {"file service", "pass --file-api-url or set HELM_DESK_FILE_API_URL"};
    }
    return {"service", "set its address"};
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

}  // namespace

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
    Setting setting = setting_of(service);
    std::string line = std::string("orvelo: the ") + setting.name + " address is not configured (" + py::utf8(host) +
                       " is a placeholder): " + setting.how + " in the environment or in .env";
    raise_instance(nb::handle(PyExc_SystemExit)(py::text(line)));
}

}  // namespace cli::placeholder_address
