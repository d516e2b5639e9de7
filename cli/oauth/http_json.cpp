// One JSON request to the user service and its reply, with transport failures turned into
// one-line runtime errors ("HTTP <status> calling <url>: <body>", "Network error calling <url>: ...").
#include <optional>
#include <utility>
#include <vector>

#include "cli/common/env.hpp"
#include "cli/common/error_reply.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"
#include "cli/common/redact.hpp"
#include "cli/common/service_http.hpp"
#include "cli/common/token_redirect.hpp"
#include "cli/common/token_vocabulary.hpp"
#include "cli/oauth/oauth.hpp"

namespace cli::oauth {

namespace {

using HeaderList = std::vector<std::pair<nb::object, nb::object>>;

nb::object user_agent_value() {
    nb::object configured = env::get("ORVELO_HTTP_USER_AGENT");  // set-but-empty is sent empty
    return configured.is_none() ? nb::borrow(default_http_user_agent()) : configured;
}

// Extra headers are added; one named like a built-in header (any letter case) replaces it.
nb::dict merge_headers(HeaderList builtin, nb::handle extra_headers) {
    if (extra_headers.is_valid() && py::is_dict(extra_headers) && py::truthy(extra_headers)) {
        for (auto [name, value] : nb::borrow<nb::dict>(extra_headers)) {
            nb::str folded = py::lower(name);
            bool replaced = false;
            for (auto& header : builtin) {
                if (py::lower(header.first).equal(folded)) {
                    header = {nb::borrow(name), nb::borrow(value)};
                    replaced = true;
                    break;
                }
            }
            if (!replaced) builtin.emplace_back(nb::borrow(name), nb::borrow(value));
        }
    }
    nb::dict headers;
    for (auto& [name, value] : builtin) headers[name] = value;
    return headers;
}

// The failure text with every token the request carried shown masked: a service may echo the
// token back in its error reply.
[[noreturn]] void raise_runtime_from(nb::handle text, nb::handle cause, nb::handle headers) {
    nb::str shown = nb::borrow<nb::str>(text);
    for (auto [name, value] : nb::borrow<nb::dict>(headers)) {
        if (token_redirect::is_token_header(name)) shown = redact::secret_in(shown, value);
    }
    nb::object error = nb::handle(PyExc_RuntimeError)(shown);
    raise_from(error, cause);
}

// Sends the request and returns the decoded reply object. An error status is reported before an
// undelivered request (HTTPError is a URLError); a time-out or broken connection while waiting for
// or reading the reply, and a success body that is not UTF-8, pass through untranslated. The
// time-out bounds the whole exchange, redirects and the body included; a body over the reply cap
// fails the request.
nb::object exchange(nb::handle url, nb::handle method, nb::handle data, nb::dict headers, nb::handle timeout) {
    placeholder_address::require_configured(url, placeholder_address::Service::UserService);
    double seconds = nb::cast<double>(py::import("builtins").attr("float")(timeout));
    nb::handle request_module = py::import("urllib.request");
    nb::object request = request_module.attr("Request")(url, nb::arg("data") = data, nb::arg("headers") = headers,
                                                        nb::arg("method") = method);
    nb::object reply;
    try {
        reply = service_http::open(request, seconds, service_http::Redirects::Follow);
    } catch (nb::python_error& e) {
        nb::handle errors = py::import("urllib.error");
        if (e.matches(errors.attr("HTTPError"))) {
            nb::object failure = nb::borrow(e.value());
            nb::str text =
                nb::str("HTTP {} calling {}: {}").format(failure.attr("code"), url, error_reply::body_text(failure));
            raise_runtime_from(text, failure, headers);
        }
        if (e.matches(errors.attr("URLError"))) {
            nb::object failure = nb::borrow(e.value());
            raise_runtime_from(nb::str("Network error calling {}: {}").format(url, py::str(failure.attr("reason"))),
                               failure, headers);
        }
        throw;
    }
    std::optional<nb::bytes> raw;
    try {
        raw = service_http::read_body(reply);
    } catch (nb::python_error&) {
        reply.attr("close")();
        throw;
    }
    reply.attr("close")();
    if (!raw) {
        raise(
            PyExc_RuntimeError,
            py::utf8(
                nb::str("Reply too large calling {}: more than {}").format(url, nb::str(service_http::kReplyCapText))));
    }
    return safe_parse_json(raw->attr("decode")("utf-8"));
}

}  // namespace

nb::object default_timeout() { return nb::int_(kHttpTimeoutSeconds); }

nb::object get_json(nb::handle url, nb::handle timeout_seconds, nb::handle extra_headers) {
    nb::dict headers = merge_headers({{nb::str("Accept"), nb::str("*/*")}, {nb::str("User-Agent"), user_agent_value()}},
                                     extra_headers);
    return exchange(url, nb::str("GET"), nb::none(), headers, timeout_seconds);
}

nb::object post_json(nb::handle url, nb::handle body, nb::handle timeout_seconds, nb::handle extra_headers) {
    nb::object data = json::dumps(body, json::Style::Default).attr("encode")("utf-8");
    nb::dict headers = merge_headers({{nb::str("Content-Type"), nb::str("application/json")},
                                      {nb::str("Accept"), nb::str("application/json")},
                                      {nb::str("User-Agent"), user_agent_value()}},
                                     extra_headers);
    return exchange(url, nb::str("POST"), data, headers, timeout_seconds);
}

nb::object safe_parse_json(nb::handle raw) {
    nb::object value;
    try {
        value = json::loads(raw);
    } catch (nb::python_error& e) {
        if (!e.matches(py::import("json").attr("JSONDecodeError"))) throw;
        nb::object failure = nb::borrow(e.value());
        raise_from(nb::handle(PyExc_RuntimeError)(nb::str("Invalid JSON response: ") + py::str(failure)), failure);
    }
    if (!py::is_dict(value)) raise(PyExc_RuntimeError, "Unexpected response JSON type");
    return value;
}

nb::str extract_error_message(nb::handle payload) {
    nb::object message = py::get(payload, "message");
    if (py::is_str(message) && !py::is_blank(message)) return py::strip(message);
    nb::object code = py::get(payload, "code");
    if (!code.is_none()) return nb::str(nb::str("OAuth API error code=") + py::str(code));
    return nb::str("OAuth API request failed");
}

nb::object extract_token_data(nb::handle payload) {
    nb::object data = py::get(payload, "data");
    if (py::is_dict(data) && data.attr("__contains__")(token_key::kAccessToken).equal(nb::bool_(true))) return data;
    if (payload.attr("__contains__")(token_key::kAccessToken).equal(nb::bool_(true))) return nb::borrow(payload);
    raise(PyExc_RuntimeError, py::utf8(extract_error_message(payload)));
}

}  // namespace cli::oauth
