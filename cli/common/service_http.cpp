#include "cli/common/service_http.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/redact.hpp"
#include "cli/common/runtime_class.hpp"

namespace cli::service_http {

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The deadline of the exchange `open` is running on this thread. The connections urllib makes
// for it (the first and each redirect's) are made on the calling thread, inside `open`, and take
// their deadline from here; a reply keeps its own copy for the reads that follow.
thread_local std::optional<double> t_deadline;

class DeadlineScope {
public:
    explicit DeadlineScope(double deadline) : saved_(t_deadline) { t_deadline = deadline; }
    ~DeadlineScope() { t_deadline = saved_; }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
    std::optional<double> saved_;
};

// Seconds left before `deadline`; TimeoutError("timed out"), the socket's own text, when none.
double time_left(double deadline) {
    double left = deadline - now_seconds();
    if (left <= 0) raise(PyExc_TimeoutError, "timed out");
    return left;
}

double deadline_of(nb::handle holder) { return nb::cast<double>(holder.attr("_deadline")); }

// -- the reply's reader: a raw stream over the socket's own, each read given the time left -----

nb::object reader_readinto(nb::handle self, nb::handle buffer) {
    double left = time_left(deadline_of(self));
    self.attr("_sock").attr("settimeout")(left);
    return self.attr("_raw").attr("readinto")(buffer);
}

bool reader_readable(nb::handle) { return true; }

void reader_close(nb::handle self) {
    nb::object raw = nb::getattr(self, "_raw", nb::none());
    if (!raw.is_none()) raw.attr("close")();  // gives the socket back (its makefile count)
    py::import("io").attr("RawIOBase").attr("close")(self);
}

nb::handle reader_class() {
    static Kept cls;
    return cls.get_or_make([] {
        nb::dict members;
        members["readinto"] = nb::cpp_function(&reader_readinto, nb::is_method(), nb::arg("buffer"));
        members["readable"] = nb::cpp_function(&reader_readable, nb::is_method());
        members["close"] = nb::cpp_function(&reader_close, nb::is_method());
        return runtime_class::make("_DeadlineReader", nb::make_tuple(py::import("io").attr("RawIOBase")), members,
                                   "A service reply's bytes, each read bounded by the time left.");
    });
}

// -- the connection: connect, send and the reply under the deadline ---------------------------

void connection_init(nb::handle self, nb::handle host, nb::args args, nb::kwargs kwargs) {
    nb::object timeout = kwargs.contains("timeout") ? nb::object(kwargs["timeout"]) : nb::none();
    double deadline = t_deadline ? *t_deadline
                                 : now_seconds() + nb::cast<double>(py::import("builtins").attr("float")(timeout));
    kwargs["timeout"] = nb::float_(time_left(deadline));  // connecting gets what is left
    nb::handle builtins = py::import("builtins");
    nb::object base = builtins.attr("super")(builtins.attr("type")(self), self);
    base.attr("__init__")(host, *args, **kwargs);
    self.attr("_deadline") = nb::float_(deadline);
}

void connection_send(nb::handle self, nb::handle data) {
    double deadline = deadline_of(self);
    if (self.attr("sock").is_none()) {
        self.attr("timeout") = nb::float_(time_left(deadline));
        self.attr("connect")();
    }
    self.attr("sock").attr("settimeout")(time_left(deadline));
    py::import("http.client").attr("HTTPConnection").attr("send")(self, data);
}

// The stock reply, reading through a _DeadlineReader instead of the socket's buffered file.
nb::object connection_response(nb::handle self, nb::handle sock, nb::args args, nb::kwargs kwargs) {
    nb::object response = py::import("http.client").attr("HTTPResponse")(sock, *args, **kwargs);
    response.attr("fp").attr("close")();
    nb::object reader = reader_class()();
    reader.attr("_raw") = sock.attr("makefile")("rb", nb::arg("buffering") = 0);
    reader.attr("_sock") = sock;
    reader.attr("_deadline") = self.attr("_deadline");
    response.attr("fp") = py::import("io").attr("BufferedReader")(reader);
    return response;
}

nb::object bounded_connection_class(nb::handle base, const char* name, const char* doc) {
    nb::dict members;
    members["__init__"] = nb::cpp_function(&connection_init, nb::is_method());
    members["send"] = nb::cpp_function(&connection_send, nb::is_method(), nb::arg("data"));
    // Called as self.response_class(sock, ...): a method, so it reaches the connection's deadline.
    members["response_class"] = nb::cpp_function(&connection_response, nb::is_method());
    return runtime_class::make(name, nb::make_tuple(base), members, doc);
}

nb::handle bounded_http_class() {
    static Kept cls;
    return cls.get_or_make([] {
        return bounded_connection_class(py::import("http.client").attr("HTTPConnection"), "_BoundedHTTPConnection",
                                        "An http connection whose connecting, sending and reply share one deadline.");
    });
}

nb::handle bounded_https_class() {
    static Kept cls;
    return cls.get_or_make([] {
        return bounded_connection_class(py::import("http.client").attr("HTTPSConnection"), "_BoundedHTTPSConnection",
                                        "An https connection whose connecting, sending and reply share one deadline.");
    });
}

// The handlers' do_open with the bounded connection class in place of the stock one.
nb::object handler_do_open(nb::handle self, nb::handle http_class, nb::handle request, nb::kwargs kwargs) {
    bool tls = py::truthy(
        py::import("builtins").attr("issubclass")(http_class, py::import("http.client").attr("HTTPSConnection")));
    nb::handle bounded = tls ? bounded_https_class() : bounded_http_class();
    return py::import("urllib.request").attr("AbstractHTTPHandler").attr("do_open")(self, bounded, request, **kwargs);
}

nb::object bounded_handler(const char* stock) {
    nb::object handler = py::import("urllib.request").attr(stock)();
    handler.attr("do_open") = py::import("types").attr("MethodType")(nb::cpp_function(&handler_do_open), handler);
    return handler;
}

nb::object make_opener(Redirects redirects) {
    return py::import("urllib.request")
        .attr("build_opener")(bounded_handler("HTTPHandler"), bounded_handler("HTTPSHandler"),
                              token_redirect::redirect_handler(redirects, kReplyCapBytes, kReplyCapText));
}

// Shared while the module lives; two threads racing here build two equivalent openers, and the
// first one kept is used.
nb::handle opener(Redirects redirects) {
    static Kept following;
    static Kept refusing;
    Kept& slot = redirects == Redirects::Follow ? following : refusing;
    return slot.get_or_make([redirects] { return make_opener(redirects); });
}

// The reply's whole body, or nullopt when it is larger than kReplyCapBytes (by its Content-Length,
// before reading, or once more than that has arrived).
std::optional<nb::bytes> read_body(nb::handle reply) {
    nb::object length = reply.attr("headers").attr("get")("Content-Length");
    // isdecimal, not isdigit: int() refuses digits such as a superscript two, which the header may
    // hold (it is read as Latin-1); the host's reply then reads to the end, and so does this.
    if (py::is_str(length) && py::truthy(py::strip(length).attr("isdecimal")()) &&
        nb::int_(py::import("builtins").attr("int")(length)) > nb::int_(kReplyCapBytes)) {
        return std::nullopt;
    }
    nb::list parts;
    std::size_t total = 0;
    for (;;) {
        std::size_t wanted = std::min(kReadChunkBytes, kReplyCapBytes + 1 - total);
        nb::bytes part = nb::borrow<nb::bytes>(reply.attr("read")(wanted));
        if (part.size() == 0) break;
        total += part.size();
        if (total > kReplyCapBytes) return std::nullopt;
        parts.append(part);
    }
    return nb::borrow<nb::bytes>(nb::bytes("", 0).attr("join")(parts));
}

// The body of an error reply (urllib's HTTPError) for the failure text: decoded as UTF-8 with
// U+FFFD for undecodable bytes, its first kReplyCapBytes only. A body that cannot be read (the
// connection breaks off part-way, the time-out passes) gives "", so the status still reaches the
// text. The reply is closed afterwards.
nb::str error_body_text(nb::handle http_error) {
    nb::str text("");
    try {
        text = nb::str(http_error.attr("read")(kReplyCapBytes).attr("decode")("utf-8", "replace"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
    try {
        http_error.attr("close")();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
    return text;
}

// The target of a redirect that was not followed, as shown; None for any other reply, and for a
// Location that cannot be read as an address.
nb::object redirect_target_of(nb::handle http_error, nb::handle url) {
    nb::object code = http_error.attr("code");
    if (!py::is_int(code) || nb::cast<long long>(code) < 300 || nb::cast<long long>(code) >= 400) return nb::none();
    nb::object headers = nb::getattr(http_error, "headers", nb::none());
    nb::object location = headers.is_none() ? nb::none() : nb::object(headers.attr("get")("Location"));
    if (!py::is_nonempty_str(location)) return nb::none();
    try {
        return token_redirect::shown_target(py::import("urllib.parse").attr("urljoin")(url, location));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }
}

// The failure's text as worded, with every token the request carried shown masked.
nb::str masked(nb::handle text, nb::handle headers) {
    nb::str shown = nb::borrow<nb::str>(text);
    for (auto [name, value] : nb::borrow<nb::dict>(headers)) {
        if (token_redirect::is_token_header(name)) shown = redact::secret_in(shown, value);
    }
    return shown;
}

// The client's refusal of the URL itself (its words quote the URL or a part of it), typed.
[[noreturn]] void unusable_address(const nb::python_error& e) {
    nb::object error = nb::borrow(e.value());
    service_failure::raise_unusable_address(error_text(error), error);
}

[[noreturn]] void fail(const Request& request, Wording wording, const Failure& failure, nb::handle cause) {
    nb::str text = masked(wording(failure, request.url), request.headers);
    nb::str message = masked(failure.service_message, request.headers);
    service_failure::raise_failure(failure.kind, text, failure.status, message, cause);
}

}  // namespace

nb::bytes send(const Request& request, Wording wording) {
    placeholder_address::require_configured(request.url, request.service);
    nb::object prepared;
    try {
        prepared = py::import("urllib.request")
                       .attr("Request")(request.url, nb::arg("data") = request.body,
                                        nb::arg("headers") = request.headers, nb::arg("method") = request.method);
    } catch (nb::python_error& e) {
        // Building the request only parses its URL.
        if (!e.matches(PyExc_ValueError)) throw;
        unusable_address(e);
    }
    nb::object reply;
    {
        DeadlineScope scope(now_seconds() + request.timeout_seconds);
        try {
            reply = opener(request.redirects).attr("open")(prepared, nb::arg("timeout") = request.timeout_seconds);
        } catch (nb::python_error& e) {
            if (e.matches(py::import("http.client").attr("InvalidURL"))) unusable_address(e);
            nb::handle errors = py::import("urllib.error");
            // An error status first: HTTPError is a URLError too.
            if (e.matches(errors.attr("HTTPError"))) {
                nb::object error = nb::borrow(e.value());
                Failure failure{service_failure::Kind::Status, error.attr("code"), error_body_text(error),
                                redirect_target_of(error, request.url), nb::str("")};
                fail(request, wording, failure, error);
            }
            if (e.matches(errors.attr("URLError"))) {
                nb::object error = nb::borrow(e.value());
                nb::object reason = error.attr("reason");
                bool timed_out = nb::isinstance(reason, nb::handle(PyExc_TimeoutError));
                Failure failure{timed_out ? service_failure::Kind::TimedOut : service_failure::Kind::Unreachable,
                                nb::none(), nb::str(""), nb::none(), py::str(reason)};
                fail(request, wording, failure, error);
            }
            throw;
        }
    }
    std::optional<nb::bytes> body;
    try {
        body = read_body(reply);
    } catch (...) {
        reply.attr("close")();
        throw;
    }
    reply.attr("close")();
    if (!body) {
        Failure failure{service_failure::Kind::TooLarge, nb::none(), nb::str(""), nb::none(), nb::str("")};
        fail(request, wording, failure, nb::none());
    }
    return *body;
}

}  // namespace cli::service_http
