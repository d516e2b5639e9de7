/*
 * Sorts Python exceptions into Kind values, and makes and raises the package's two shared error
 * classes. Each class is made once through a static Kept and package_exception, and define_error
 * binds the same objects in each module, so isinstance holds across modules. raise_failure stores
 * a kind name, status, message and login flag on each error; kind_of reads that name back to get
 * the Kind. Optional libraries are only checked if they are already loaded. is_refusal and
 * login_answer apply a service's RefusalRule on top of kind_of.
 */
#include "cli/common/service_failure.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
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
// The table is scanned both ways: by raise_failure from Kind to name, and by kind_of from name to
// Kind. Unconfigured, Local, UnusableAddress and Other have no name here.
constexpr KindName kKindNames[] = {
    {Kind::Status, "status"},      {Kind::Unreachable, "unreachable"}, {Kind::TimedOut, "timed_out"},
    {Kind::TooLarge, "too_large"}, {Kind::BadReply, "bad_reply"},
};

// True when `exc` is an instance of `module.name`. The module is only looked up among those loaded:
// an error of its classes cannot exist before it is, and a module of ours that never uses it (the
// OAuth module never loads websockets) does not load it here.
bool is_instance_of_loaded(nb::handle exc, const char* module, const char* name) {
    // sys.modules.get gives None for a module never imported, so the answer is false and nothing
    // is imported.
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
        // An errno name this platform lacks gives None, which never equals an int errno.
        if (number.equal(nb::getattr(errno_names, name, nb::none()))) return true;
    }
    return false;
}

// A connection that could not be had or held, by the type of the system's error.
bool is_connection_failure(nb::handle exc) {
    // The OSError-with-network-errno test comes last, after every more specific type.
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

// The close code that refuses the login.
constexpr int kRefusingCloseCode = 4401;

// The status of a Status failure: the error reply's, or the refused handshake's.
nb::object status_of(nb::handle exc) {
    // InvalidStatus keeps its status on response.status_code, while ServiceRequestError keeps it
    // on status. Either one gives None when it is missing.
    if (is_handshake_refusal(exc))
        return nb::getattr(nb::getattr(exc, "response", nb::none()), "status_code", nb::none());
    return nb::getattr(exc, "status", nb::none());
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

void raise_failure(Kind kind, nb::handle text, nb::handle status, nb::handle service_message, nb::handle cause,
                   bool words_ask_for_login) {
    nb::object error = error_class()(text);
    // A kind with no table entry, such as Local, is raised as "unreachable".
    const char* name = "unreachable";
    for (const KindName& known : kKindNames) {
        // There is no break: each kind appears once, so the only match is also the last one.
        if (known.kind == kind) name = known.name;
    }
    error.attr("kind") = nb::str(name);
    error.attr("status") = status;
    error.attr("service_message") = service_message;
    error.attr("words_ask_for_login") = nb::bool_(words_ask_for_login);
    raise_from(error, cause);
}

Kind kind_of(nb::handle exc) {
    // The program's own errors are checked first, and ServiceRequestError's stored name wins over
    // its type. A changed or unknown name gives Other.
    if (placeholder_address::is_unconfigured(exc)) return Kind::Unconfigured;
    if (nb::isinstance(exc, unusable_address_class())) return Kind::UnusableAddress;
    if (nb::isinstance(exc, error_class())) {
        nb::object name = nb::getattr(exc, "kind", nb::none());
        for (const KindName& known : kKindNames) {
            if (name.equal(nb::str(known.name))) return known.kind;
        }
        return Kind::Other;
    }
    // TimeoutError is an OSError, and it usually carries an int errno. Without this earlier test
    // it would fall through to Local.
    if (nb::isinstance(exc, nb::handle(PyExc_TimeoutError))) return Kind::TimedOut;
    if (is_connection_failure(exc)) return Kind::Unreachable;
    if (nb::isinstance(exc, nb::handle(PyExc_OSError))) return is_local_failure(exc) ? Kind::Local : Kind::Other;
    // InvalidStatus is a WebSocketException, so it is checked first. A refused handshake then
    // counts as Status rather than Unreachable.
    if (is_handshake_refusal(exc)) return Kind::Status;
    if (is_instance_of_loaded(exc, "websockets.exceptions", "WebSocketException")) return Kind::Unreachable;
    return Kind::Other;
}

bool is_refusal(nb::handle exc, const RefusalRule& rule) {
    // With kUserServiceRefusal, a "status" error with status 403 is a refusal. With kAgentRefusal,
    // the same error is not.
    if (kind_of(exc) != Kind::Status) return false;
    nb::object status = status_of(exc);
    // A missing or non-int status, such as None, refuses nothing.
    if (!py::is_int(status)) return false;
    for (int refusing : rule.statuses) {
        if (status.equal(nb::int_(refusing))) return true;
    }
    return false;
}

// For example, 4401 gives true, while None (no close frame) or 1000 gives false.
bool close_refuses_login(nb::handle code) { return py::is_int(code) && code.equal(nb::int_(kRefusingCloseCode)); }

bool body_asks_for_login(nb::handle status, nb::handle body) {
    if (!py::is_int(status)) return false;
    for (int refusing : kUnauthorizedOrForbidden) {
        // Only a 401 or 403 status with a str body is tested for markers. Any other status gives
        // false.
        if (status.equal(nb::int_(refusing))) return py::is_str(body) && carries_marker(body, kLoginMarkers);
    }
    return false;
}

LoginAnswer login_answer(nb::handle exc, const RefusalRule& rule) {
    // A refusal by status takes precedence over any words that ask.
    if (is_refusal(exc, rule)) return LoginAnswer::kRefused;
    // The flag is read only for Status failures. A missing attribute gives None, which is falsy.
    if (kind_of(exc) == Kind::Status && py::truthy(nb::getattr(exc, "words_ask_for_login", nb::none())))
        return LoginAnswer::kWordsAsk;
    return LoginAnswer::kNothing;
}

namespace {
constexpr const char* kCarriedAnswerName = "login_answer";
constexpr const char* kCarriedWordsAsk = "words_ask";
constexpr const char* kCarriedRefused = "refused";
}  // namespace

void carry_login_answer(nb::handle rejection, LoginAnswer answer) {
    // Any answer other than kWordsAsk, kNothing included, is stored as "refused".
    rejection.attr(kCarriedAnswerName) = nb::str(answer == LoginAnswer::kWordsAsk ? kCarriedWordsAsk : kCarriedRefused);
}

LoginAnswer carried_login_answer(nb::handle rejection) {
    nb::object carried = nb::getattr(rejection, kCarriedAnswerName, nb::none());
    // A missing or unknown value does not equal "words_ask", so it reads as kRefused.
    return carried.equal(nb::str(kCarriedWordsAsk)) ? LoginAnswer::kWordsAsk : LoginAnswer::kRefused;
}

bool carries_marker(nb::handle text, std::span<const char* const> markers) {
    nb::str folded = py::lower(text);
    for (const char* marker : markers) {
        // PySequence_Contains returns -1 when it fails, and that failure is rethrown as the
        // pending Python error.
        const int found = PySequence_Contains(folded.ptr(), nb::str(marker).ptr());
        if (found < 0) throw nb::python_error();
        if (found == 1) return true;
    }
    return false;
}

}  // namespace cli::service_failure
