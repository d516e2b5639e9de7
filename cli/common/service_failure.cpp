#include "cli/common/service_failure.hpp"

#include <deque>
#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/login_refusal.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"
#include "cli/common/runtime_class.hpp"

namespace cli::service_failure {

namespace {

constexpr const char* kClassName = "ServiceRequestError";
constexpr const char* kUnusableAddressClassName = "UnusableAddressError";

struct KindName {
    Kind kind;
    const char* name;  // the error's `kind`
};
constexpr KindName kKindNames[] = {
    {Kind::Status, "status"},      {Kind::Unreachable, "unreachable"}, {Kind::TimedOut, "timed_out"},
    {Kind::TooLarge, "too_large"}, {Kind::BadReply, "bad_reply"},
};

// True when `exc` is an instance of `module.name`. The module is only looked up among those loaded:
// an error of its classes cannot exist before it is, and a module of ours that never uses it (the
// OAuth module never loads websockets) does not load it here.
bool is_instance_of_loaded(nb::handle exc, const char* module, const char* name) {
    nb::object loaded = py::import("sys").attr("modules").attr("get")(module);
    return !loaded.is_none() && nb::isinstance(exc, loaded.attr(name));
}

bool is_handshake_refusal(nb::handle exc) {
    return is_instance_of_loaded(exc, "websockets.exceptions", "InvalidStatus");
}

// The errno names of an OSError that the host does not give a ConnectionError type of its own: no
// route to the network or host, an address that cannot be used here.
constexpr const char* kNetworkErrnoNames[] = {"ENETUNREACH", "EHOSTUNREACH",  "ENETDOWN", "EHOSTDOWN",
                                              "ENETRESET",   "EADDRNOTAVAIL", "ENOTCONN"};

bool has_network_errno(nb::handle exc) {
    nb::object number = nb::getattr(exc, "errno", nb::none());
    if (!py::is_int(number)) return false;
    nb::handle errno_names = py::import("errno");
    for (const char* name : kNetworkErrnoNames) {
        if (number.equal(nb::getattr(errno_names, name, nb::none()))) return true;
    }
    return false;
}

// A connection that could not be had or held, by the type of the system's error.
bool is_connection_failure(nb::handle exc) {
    return nb::isinstance(exc, nb::handle(PyExc_ConnectionError)) || is_instance_of_loaded(exc, "socket", "gaierror") ||
           is_instance_of_loaded(exc, "socket", "herror") || is_instance_of_loaded(exc, "ssl", "SSLError") ||
           is_instance_of_loaded(exc, "urllib.error", "URLError") ||
           is_instance_of_loaded(exc, "http.client", "HTTPException") ||
           (nb::isinstance(exc, nb::handle(PyExc_OSError)) && has_network_errno(exc));
}

// The system's own failure on this machine: an OSError naming a file or carrying an errno.
bool is_local_failure(nb::handle exc) {
    return !nb::getattr(exc, "filename", nb::none()).is_none() || py::is_int(nb::getattr(exc, "errno", nb::none()));
}

// The close code that refuses the login by itself, and the one under which a reason may.
constexpr int kRefusingCloseCode = 4401;
constexpr int kPolicyCloseCode = 1008;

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

// The words of a service's message. A JSON body speaks in its texts (its string values, each a clause
// of its own), never in its keys, which name fields: {"token_expired": false, "error": "rate limit"}
// says nothing of the login, {"message": "Unauthorized"} is a whole message "Unauthorized". Any other
// text is its own words.
nb::str message_words(nb::handle text) {
    nb::str trimmed = py::strip(text);
    if (!py::truthy(trimmed.attr("startswith")(nb::make_tuple("{", "[")))) return nb::borrow<nb::str>(text);
    nb::object body;
    try {
        body = json::loads(trimmed);
    } catch (nb::python_error& e) {
        if (json::limit_words(e).is_none() && !e.matches(py::import("json").attr("JSONDecodeError"))) throw;
        return nb::borrow<nb::str>(text);
    }
    nb::list texts;
    std::deque<nb::object> pending{body};
    while (!pending.empty()) {
        nb::object value = std::move(pending.front());
        pending.pop_front();
        if (py::is_str(value)) {
            texts.append(value);
        } else if (py::is_dict(value)) {
            for (auto [key, item] : nb::borrow<nb::dict>(value)) pending.emplace_back(nb::borrow(item));
        } else if (py::is_list(value)) {
            for (nb::handle item : nb::borrow<nb::list>(value)) pending.emplace_back(nb::borrow(item));
        }
    }
    return nb::borrow<nb::str>(nb::str("\n").attr("join")(texts));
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

nb::handle unusable_address_class() {
    static Kept shared;
    return shared.get_or_make([] {
        return runtime_class::package_exception(kUnusableAddressClassName, PyExc_ValueError,
                                                "No request can be made to this address; nothing was looked up "
                                                "or sent.");
    });
}

void define_error(nb::module_& m) {
    m.attr(kClassName) = error_class();
    m.attr(kUnusableAddressClassName) = unusable_address_class();
}

void raise_unusable_address(nb::handle text, nb::handle cause) { raise_from(unusable_address_class()(text), cause); }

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
    if (nb::isinstance(exc, unusable_address_class())) return Kind::UnusableAddress;
    if (nb::isinstance(exc, error_class())) {
        nb::object name = nb::getattr(exc, "kind", nb::none());
        for (const KindName& known : kKindNames) {
            if (name.equal(nb::str(known.name))) return known.kind;
        }
        return Kind::Other;
    }
    if (nb::isinstance(exc, nb::handle(PyExc_TimeoutError))) return Kind::TimedOut;
    if (is_connection_failure(exc)) return Kind::Unreachable;
    if (nb::isinstance(exc, nb::handle(PyExc_OSError))) return is_local_failure(exc) ? Kind::Local : Kind::Other;
    if (is_handshake_refusal(exc)) return Kind::Status;
    if (is_instance_of_loaded(exc, "websockets.exceptions", "WebSocketException")) return Kind::Unreachable;
    return Kind::Other;
}

bool is_refusal(nb::handle exc, const RefusalRule& rule) {
    if (kind_of(exc) != Kind::Status) return false;
    nb::object status = status_of(exc);
    if (!py::is_int(status)) return false;
    for (int refusing : rule.statuses) {
        if (status.equal(nb::int_(refusing))) return true;
    }
    for (int refusing : kUnauthorizedOrForbidden) {
        if (status.equal(nb::int_(refusing))) return rule.reads_message && names_login_refused(service_message_of(exc));
    }
    return false;
}

bool names_login_refused(nb::handle text) {
    if (!py::is_str(text)) return false;
    nb::str words = message_words(text);
    nb::str folded = nb::borrow<nb::str>(py::import("unicodedata").attr("normalize")("NFKC", words).attr("casefold")());
    Py_ssize_t length = PyUnicode_GetLength(folded.ptr());
    std::u32string code_points;
    code_points.reserve(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) code_points.push_back(PyUnicode_READ_CHAR(folded.ptr(), i));
    return login_refusal::says_login_refused(code_points);
}

bool close_refuses_login(nb::handle code, nb::handle reason) {
    if (!py::is_int(code)) return false;
    if (code.equal(nb::int_(kRefusingCloseCode))) return true;
    return code.equal(nb::int_(kPolicyCloseCode)) && names_login_refused(reason);
}

}  // namespace cli::service_failure
