#include "cli/common/service_http.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/redact.hpp"
#include "cli/common/reply_body.hpp"
#include "cli/common/runtime_class.hpp"

namespace cli::service_http {

namespace {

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

// While the reply's head is read, `_head_left` holds the bytes it may still take (None after it):
// the host's client parses a head within its own limits on each line and header, but the count of
// interim replies it passes over is its own, and the whole head is held and parsed as text.
nb::object reader_readinto(nb::handle self, nb::handle buffer) {
    double left = time_left(deadline_of(self));
    nb::object head_left = self.attr("_head_left");
    if (!head_left.is_none() && nb::cast<long long>(head_left) <= 0) {
        raise(py::import("http.client").attr("HTTPException"), "the reply's head is larger than the program reads");
    }
    self.attr("_sock").attr("settimeout")(left);
    nb::object got = self.attr("_raw").attr("readinto")(buffer);
    if (!head_left.is_none() && py::is_int(got)) self.attr("_head_left") = head_left - got;
    return got;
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

// The stock reply's begin, passing over interim replies: the host's client passes over 100 only and
// takes any other 1xx (103 Early Hints) for the final reply. 101 is final: the connection then speaks
// another protocol, which no request here asked for. Each interim reply's headers are held to the
// client's own limits, and at most kMaxInterimReplies of them come before the final one.
void reply_begin(nb::handle self) {
    nb::handle client = py::import("http.client");
    for (int interim = 0;; ++interim) {
        client.attr("HTTPResponse").attr("begin")(self);
        std::optional<long long> status = py::to_int(self.attr("status"));
        if (!status || *status < 100 || *status >= 200 || *status == 101) {
            self.attr("fp").attr("raw").attr("_head_left") = nb::none();  // the body's reads are counted by its reader
            return;
        }
        if (interim == kMaxInterimReplies) raise(client.attr("HTTPException"), "too many interim replies");
        self.attr("headers") = nb::none();  // begin reads the next status line only when there are none
    }
}

nb::handle reply_class() {
    static Kept cls;
    return cls.get_or_make([] {
        nb::dict members;
        members["begin"] = nb::cpp_function(&reply_begin, nb::is_method());
        return runtime_class::make("_ServiceReply", nb::make_tuple(py::import("http.client").attr("HTTPResponse")),
                                   members, "A service's reply, its interim (1xx) replies passed over.");
    });
}

// The reply (above), reading through a _DeadlineReader instead of the socket's buffered file.
nb::object connection_response(nb::handle self, nb::handle sock, nb::args args, nb::kwargs kwargs) {
    nb::object response = reply_class()(sock, *args, **kwargs);
    response.attr("fp").attr("close")();
    nb::object reader = reader_class()();
    reader.attr("_raw") = sock.attr("makefile")("rb", nb::arg("buffering") = 0);
    reader.attr("_sock") = sock;
    reader.attr("_deadline") = self.attr("_deadline");
    reader.attr("_head_left") = nb::int_(kMaxHeadBytes);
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
                              token_redirect::redirect_handler(redirects, kReplyCapBytes, reply_cap_text().c_str()));
}

// Shared while the module lives; two threads racing here build two equivalent openers, and the
// first one kept is used.
nb::handle opener(Redirects redirects) {
    static Kept following;
    static Kept refusing;
    Kept& slot = redirects == Redirects::Follow ? following : refusing;
    return slot.get_or_make([redirects] { return make_opener(redirects); });
}

// True when the reply's body is encoded (compressed): its bytes are not the body it stands for.
bool is_encoded(nb::handle reply) {
    nb::object headers = nb::getattr(reply, "headers", nb::none());
    if (headers.is_none()) return false;
    nb::object encoding = headers.attr("get")("Content-Encoding");
    if (!py::is_str(encoding)) return false;
    nb::str folded = py::lower(py::strip(encoding));
    return py::len(folded) > 0 && !folded.equal(nb::str("identity"));
}

// The body of an error reply (urllib's HTTPError) for the failure text: decoded as UTF-8 with
// U+FFFD for undecodable bytes, its first kReplyCapBytes only. A body that cannot be read whole (its
// framing breaks its grammar, the connection breaks off part-way, the time-out passes) or that is
// encoded gives "", so the status still reaches the text.
nb::str error_body_text(nb::handle http_error) {
    nb::str text("");
    best_effort([&] {
        nb::object reply = nb::getattr(http_error, "fp", nb::none());
        if (reply.is_none() || is_encoded(http_error)) return;
        nb::bytes body = reply_body::read(reply, kReplyCapBytes);
        nb::object quoted = body[nb::slice(nb::none(), nb::int_(kReplyCapBytes), nb::none())];
        text = nb::str(quoted.attr("decode")("utf-8", "replace"));
    });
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

// The tokens the request carries, in its token headers.
std::vector<nb::object> tokens_of(nb::handle headers) {
    std::vector<nb::object> tokens;
    for (auto [name, value] : nb::borrow<nb::dict>(headers)) {
        if (token_redirect::is_token_header(name)) tokens.push_back(nb::borrow(value));
    }
    return redact::maskable_only(tokens);
}

// `text` quoted up to `limit` characters, with every token the request carried shown masked.
nb::str masked(nb::handle text, nb::handle headers, std::size_t limit) {
    return redact::quote(text, tokens_of(headers), limit);
}

// True when the text of `error`, or of an error behind it (its cause, its context, a URLError's
// reason), shows a token the request carried.
bool error_shows_token(nb::handle error, nb::handle headers) {
    nb::object link = nb::borrow(error);
    for (int depth = 0; depth < 8 && !link.is_none(); ++depth) {
        nb::str text = error_text(link);
        for (auto [name, value] : nb::borrow<nb::dict>(headers)) {
            if (token_redirect::is_token_header(name) && redact::shows_secret(text, value)) return true;
        }
        nb::object reason = nb::getattr(link, "reason", nb::none());
        if (nb::isinstance(reason, nb::handle(PyExc_BaseException)) && error_shows_token(reason, headers)) return true;
        nb::object behind = nb::getattr(link, "__cause__", nb::none());
        link = behind.is_none() ? nb::getattr(link, "__context__", nb::none()) : behind;
    }
    return false;
}

// The client's refusal of the URL itself (its words quote the URL or a part of it), typed.
[[noreturn]] void unusable_address(const nb::python_error& e) {
    nb::object error = nb::borrow(e.value());
    service_failure::raise_unusable_address(error_text(error), error);
}

// Raises the failure as worded, the token masked. `cause` goes along unless its text (or one behind
// it) shows the token: a traceback (--debug) prints a cause's text as the host wrote it.
// The line quotes the reply's body in part (its first redact::kQuoteCharacters), and is itself bounded.
[[noreturn]] void fail(const Request& request, Wording wording, const Failure& failure, nb::handle cause) {
    Failure quoted = failure;
    quoted.service_message = masked(failure.service_message, request.headers, redact::kQuoteCharacters);
    nb::str text = masked(wording(quoted, request.url), request.headers, redact::kLineCharacters);
    bool kept = cause.is_none() || !error_shows_token(cause, request.headers);
    service_failure::raise_failure(failure.kind, text, failure.status, quoted.service_message,
                                   kept ? cause : nb::none(),
                                   service_failure::body_asks_for_login(failure.status, failure.service_message));
}

Failure failure_of(service_failure::Kind kind, nb::handle reason) {
    return Failure{kind, nb::none(), nb::str(""), nb::none(), nb::borrow<nb::str>(reason)};
}

// "no whole reply within 20 seconds": the request's time-out in whole seconds, rounded up.
nb::str timed_out_reason(const Request& request) {
    nb::object seconds = py::import("math").attr("ceil")(request.timeout_seconds);
    if (seconds.equal(nb::int_(1))) return nb::str("no whole reply within 1 second");
    return nb::str("no whole reply within {} seconds").format(seconds);
}

// Closes a reply (the 2xx reply, or urllib's HTTPError over an error reply) when the request is
// done with it, on every path. On the way out of a failure, the failure is what reaches the caller:
// the reply's own failure to close is dropped, an interrupt included; otherwise an interrupt passes.
class ClosingReply {
public:
    explicit ClosingReply(nb::handle reply) : reply_(nb::borrow(reply)), failures_(std::uncaught_exceptions()) {}
    ~ClosingReply() noexcept(false) {
        if (std::uncaught_exceptions() > failures_) {
            try {
                reply_.attr("close")();
            } catch (...) {
            }
            return;
        }
        best_effort([&] { reply_.attr("close")(); });
    }
    ClosingReply(const ClosingReply&) = delete;
    ClosingReply& operator=(const ClosingReply&) = delete;

private:
    nb::object reply_;
    int failures_;
};

// Where in the exchange a failure came.
enum class Stage {
    Opening,  // connecting, sending, the reply's headers, the redirects followed
    Reading,  // the 2xx reply's body
};

// A failure of the exchange once the request is under way, typed: a time-out, a connection that
// broke or closed, a reply that is not HTTP, whose headers or framing cannot be read. Any other
// ordinary error is typed by its stage: while opening, the request could not be delivered (the
// client's words: it refuses a header value it cannot send); while reading, the reply cannot be
// read. A typed failure and an interrupt pass as they are.
[[noreturn]] void fail_exchange(const Request& request, Wording wording, nb::python_error& e, Stage stage) {
    if (!is_ordinary(e) || e.matches(service_failure::error_class())) throw;
    nb::handle client = py::import("http.client");
    nb::object error = nb::borrow(e.value());
    if (e.matches(PyExc_TimeoutError))
        fail(request, wording, failure_of(service_failure::Kind::TimedOut, timed_out_reason(request)), error);
    // Before the HTTPException branch: a connection closed before the status line is both.
    if (e.matches(PyExc_OSError) || e.matches(client.attr("IncompleteRead")))
        fail(request, wording, failure_of(service_failure::Kind::Unreachable, nb::str(kBrokenConnection)), error);
    if (e.matches(client.attr("BadStatusLine")) || e.matches(client.attr("UnknownProtocol")))
        fail(request, wording, failure_of(service_failure::Kind::BadReply, nb::str(kNotHttp)), error);
    if (e.matches(reply_body::bad_framing_class()))
        fail(request, wording, failure_of(service_failure::Kind::BadReply, nb::str(kBadFraming)), error);
    if (e.matches(client.attr("HTTPException")))
        fail(request, wording, failure_of(service_failure::Kind::BadReply, nb::str(kUnreadableHead)), error);
    if (stage == Stage::Opening)
        fail(request, wording, failure_of(service_failure::Kind::Unreachable, error_text(error)), error);
    fail(request, wording, failure_of(service_failure::Kind::BadReply, nb::str(kUnreadableReply)), error);
}

// The reply to `prepared` whose status is 2xx, its headers read; every failure typed.
nb::object open_reply(const Request& request, Wording wording, nb::handle prepared) {
    DeadlineScope scope(now_seconds() + request.timeout_seconds);
    try {
        return opener(request.redirects).attr("open")(prepared, nb::arg("timeout") = request.timeout_seconds);
    } catch (nb::python_error& e) {
        if (e.matches(py::import("http.client").attr("InvalidURL"))) unusable_address(e);
        nb::handle errors = py::import("urllib.error");
        // An error status first: HTTPError is a URLError too.
        if (e.matches(errors.attr("HTTPError"))) {
            nb::object error = nb::borrow(e.value());
            ClosingReply closing(error);
            Failure failure{service_failure::Kind::Status, error.attr("code"), error_body_text(error),
                            redirect_target_of(error, request.url), nb::str("")};
            fail(request, wording, failure, error);
        }
        // The request did not go out: connecting or sending failed (urllib wraps what it
        // raised there, in `reason`).
        if (e.matches(errors.attr("URLError"))) {
            nb::object error = nb::borrow(e.value());
            nb::object reason = error.attr("reason");
            if (nb::isinstance(reason, nb::handle(PyExc_TimeoutError))) {
                fail(request, wording, failure_of(service_failure::Kind::TimedOut, timed_out_reason(request)), error);
            }
            fail(request, wording, failure_of(service_failure::Kind::Unreachable, py::str(reason)), error);
        }
        fail_exchange(request, wording, e, Stage::Opening);
    }
}

// The whole body of the 2xx `reply`, by its framing, within the cap; every failure typed.
nb::bytes read_reply(const Request& request, Wording wording, nb::handle reply) {
    try {
        if (is_encoded(reply)) {
            fail(request, wording, failure_of(service_failure::Kind::BadReply, nb::str(kEncodedReply)), nb::none());
        }
        reply_body::Framing framing = reply_body::framing_of(reply);
        bool declared_too_large = framing.kind == reply_body::Framing::Kind::kLength && framing.length > kReplyCapBytes;
        nb::bytes body = declared_too_large ? nb::bytes("", 0) : reply_body::read(reply, framing, kReplyCapBytes);
        if (declared_too_large || body.size() > kReplyCapBytes)
            fail(request, wording, failure_of(service_failure::Kind::TooLarge, nb::str("")), nb::none());
        return body;
    } catch (nb::python_error& e) {
        fail_exchange(request, wording, e, Stage::Reading);
    }
}

nb::bytes send_typed(const Request& request, Wording wording) {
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
    nb::object reply = open_reply(request, wording, prepared);
    ClosingReply closing(reply);
    return read_reply(request, wording, reply);
}

// A 2xx reply that is not what the request reads, as worded, the token masked.
[[noreturn]] void fail_json(const Request& request, JsonWording wording, const JsonFailure& failure, nb::handle cause) {
    JsonFailure quoted = failure;
    quoted.detail = masked(py::str(failure.detail), request.headers, redact::kQuoteCharacters);
    if (!failure.text.is_none()) quoted.text = masked(failure.text, request.headers, redact::kQuoteCharacters);
    nb::str text = masked(wording(quoted), request.headers, redact::kLineCharacters);
    bool kept = cause.is_none() || !error_shows_token(cause, request.headers);
    service_failure::raise_failure(service_failure::Kind::BadReply, text, nb::none(), nb::str(""),
                                   kept ? cause : nb::none());
}

}  // namespace

nb::str reply_text(const Request& request, nb::bytes body, JsonWording wording) {
    try {
        return nb::str(body.attr("decode")("utf-8"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        nb::object error = nb::borrow(e.value());
        fail_json(request, wording, {JsonFailure::Fault::NotText, error_text(error), nb::none()}, error);
    }
}

nb::object reply_json(const Request& request, nb::handle text, JsonWording wording, bool object_only) {
    nb::object value;
    try {
        value = json::loads(text);
    } catch (nb::python_error& e) {
        nb::object words = json::limit_words(e);
        if (words.is_none() && !e.matches(py::import("json").attr("JSONDecodeError"))) throw;
        nb::object error = nb::borrow(e.value());
        JsonFailure failure = words.is_none()
                                  ? JsonFailure{JsonFailure::Fault::NotJson, py::str(error), nb::borrow(text)}
                                  : JsonFailure{JsonFailure::Fault::Unreadable, words, nb::borrow(text)};
        fail_json(request, wording, failure, error);
    }
    if (object_only && !py::is_dict(value))
        fail_json(request, wording, {JsonFailure::Fault::NotObject, value, nb::borrow(text)}, nb::none());
    return value;
}

nb::object read_json(const Request& request, nb::bytes body, JsonWording wording) {
    return reply_json(request, reply_text(request, body, wording), wording, true);
}

std::string reply_cap_text() { return std::to_string(kReplyCapMebibytes) + " MiB"; }

nb::bytes send(const Request& request, Wording wording) {
    try {
        return send_typed(request, wording);
    } catch (nb::python_error&) {
        throw;
    } catch (const std::exception&) {
        // The program's own conversion of something the service sent (a number too large for its
        // type) never leaves the request untyped.
        fail(request, wording, failure_of(service_failure::Kind::BadReply, nb::str(kUnreadableReply)), nb::none());
    }
}

}  // namespace cli::service_http
