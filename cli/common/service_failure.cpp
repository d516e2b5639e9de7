#include "cli/common/service_failure.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"
#include "cli/common/runtime_class.hpp"

namespace cli::service_failure {

namespace {

constexpr const char* kClassName = "ServiceRequestError";

struct KindName {
    Kind kind;
    const char* name;  // the error's `kind`
};
constexpr KindName kKindNames[] = {
    {Kind::Status, "status"},
    {Kind::Unreachable, "unreachable"},
    {Kind::TimedOut, "timed_out"},
    {Kind::TooLarge, "too_large"},
};

// websockets' exception classes, only once the package is loaded: an error of theirs cannot exist
// before, and a module that never uses the package does not load it here.
nb::object websockets_exceptions() { return py::import("sys").attr("modules").attr("get")("websockets.exceptions"); }

bool is_handshake_refusal(nb::handle exc) {
    nb::object exceptions = websockets_exceptions();
    return !exceptions.is_none() && nb::isinstance(exc, exceptions.attr("InvalidStatus"));
}

// The status of a Status failure: the error reply's, or the refused handshake's.
nb::object status_of(nb::handle exc) {
    if (is_handshake_refusal(exc))
        return nb::getattr(nb::getattr(exc, "response", nb::none()), "status_code", nb::none());
    return nb::getattr(exc, "status", nb::none());
}

// The service's own words in a Status failure: the error reply's body. A refused handshake is read
// from its status alone.
nb::str service_message_of(nb::handle exc) {
    if (is_handshake_refusal(exc)) return nb::str("");
    nb::object message = nb::getattr(exc, "service_message", nb::none());
    return py::is_str(message) ? nb::borrow<nb::str>(message) : nb::str("");
}

}  // namespace

nb::handle error_class() {
    static Kept shared;
    return shared.get_or_make([] {
        return runtime_class::package_exception(kClassName, PyExc_RuntimeError,
                                                "A request to a service failed: `kind` says how, `status` and "
                                                "`service_message` are the error reply's.");
    });
}

void define_error(nb::module_& m) { m.attr(kClassName) = error_class(); }

void raise_failure(Kind kind, nb::handle text, nb::handle status, nb::handle service_message, nb::handle cause) {
    nb::object error = error_class()(text);
    const char* name = "unreachable";
    for (const KindName& known : kKindNames) {
        if (known.kind == kind) name = known.name;
    }
    error.attr("kind") = nb::str(name);
    error.attr("status") = status;
    error.attr("service_message") = service_message;
    raise_from(error, cause);
}

Kind kind_of(nb::handle exc) {
    if (placeholder_address::is_unconfigured(exc)) return Kind::Unconfigured;
    if (nb::isinstance(exc, error_class())) {
        nb::object name = nb::getattr(exc, "kind", nb::none());
        for (const KindName& known : kKindNames) {
            if (name.equal(nb::str(known.name))) return known.kind;
        }
        return Kind::Other;
    }
    if (nb::isinstance(exc, nb::handle(PyExc_TimeoutError))) return Kind::TimedOut;
    if (nb::isinstance(exc, nb::handle(PyExc_OSError))) return Kind::Unreachable;
    nb::object exceptions = websockets_exceptions();
    if (!exceptions.is_none()) {
        if (nb::isinstance(exc, exceptions.attr("InvalidStatus"))) return Kind::Status;
        if (nb::isinstance(exc, exceptions.attr("WebSocketException"))) return Kind::Unreachable;
    }
    return Kind::Other;
}

bool is_refusal(nb::handle exc, const RefusalRule& rule) {
    if (kind_of(exc) != Kind::Status) return false;
    nb::object status = status_of(exc);
    for (int refusing : rule.statuses) {
        if (status.equal(nb::int_(refusing))) return true;
    }
    nb::str message = py::lower(service_message_of(exc));
    for (const char* marker : rule.markers) {
        if (py::truthy(message.attr("__contains__")(nb::str(marker)))) return true;
    }
    return false;
}

}  // namespace cli::service_failure
