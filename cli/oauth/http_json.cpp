// One JSON request to the user service and its reply, with every failure of the exchange turned
// into a one-line error ("HTTP <status> calling <url>: <body>", "Network error calling <url>: ...",
// "Bad reply calling <url>: ...") and a reply that is no JSON object into "Invalid JSON response: ..."
// or "Unexpected response JSON type".
#include <utility>
#include <vector>

#include "cli/common/env.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"
#include "cli/common/redact.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/service_http.hpp"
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

// "HTTP <status> calling <url>: <body>", "Network error calling <url>: <reason>", "Reply too large
// calling <url>: more than 4 MiB", "Bad reply calling <url>: <reason>".
nb::str user_service_wording(const service_http::Failure& failure, nb::handle url) {
    switch (failure.kind) {
        case service_failure::Kind::Status:
            return nb::str("HTTP {} calling {}: {}").format(failure.status, url, failure.service_message);
        case service_failure::Kind::TooLarge:
            return nb::str("Reply too large calling {}: more than {}")
                .format(url, py::text(service_http::reply_cap_text()));
        case service_failure::Kind::BadReply: return nb::str("Bad reply calling {}: {}").format(url, failure.reason);
        default: return nb::str("Network error calling {}: {}").format(url, failure.reason);
    }
}

// "Invalid JSON response: <why>" (not UTF-8, not JSON), "Unexpected response JSON type".
nb::str user_service_json_wording(const service_http::JsonFailure& failure) {
    if (failure.fault == service_http::JsonFailure::Fault::NotObject) return nb::str("Unexpected response JSON type");
    return nb::str(nb::str("Invalid JSON response: ") + py::str(failure.detail));
}

// Sends the request and returns the decoded reply object; the failures are service_http's (worded
// as above), the reply's whole body as its framing delimits it.
nb::object exchange(nb::handle url, const char* method, nb::handle data, nb::dict headers, nb::handle timeout) {
    double seconds = nb::cast<double>(py::import("builtins").attr("float")(timeout));
    service_http::Request request{url,
                                  method,
                                  data,
                                  headers,
                                  seconds,
                                  service_http::Redirects::Follow,
                                  placeholder_address::Service::UserService};
    nb::bytes raw = service_http::send(request, &user_service_wording);
    return service_http::read_json(request, raw, &user_service_json_wording);
}

}  // namespace

nb::object default_timeout() { return nb::int_(kHttpTimeoutSeconds); }

nb::object get_json(nb::handle url, nb::handle timeout_seconds, nb::handle extra_headers) {
    nb::dict headers = merge_headers({{nb::str("Accept"), nb::str("*/*")}, {nb::str("User-Agent"), user_agent_value()}},
                                     extra_headers);
    return exchange(url, "GET", nb::none(), headers, timeout_seconds);
}

nb::object post_json(nb::handle url, nb::handle body, nb::handle timeout_seconds, nb::handle extra_headers) {
    nb::object data = json::dumps(body, json::Style::Default).attr("encode")("utf-8");
    nb::dict headers = merge_headers({{nb::str("Content-Type"), nb::str("application/json")},
                                      {nb::str("Accept"), nb::str("application/json")},
                                      {nb::str("User-Agent"), user_agent_value()}},
                                     extra_headers);
    return exchange(url, "POST", data, headers, timeout_seconds);
}

nb::object safe_parse_json(nb::handle raw) {
    nb::object value;
    try {
        value = json::loads(raw);
    } catch (nb::python_error& e) {
        nb::object words = json::limit_words(e);
        if (words.is_none() && !e.matches(py::import("json").attr("JSONDecodeError"))) throw;
        nb::object failure = nb::borrow(e.value());
        nb::object detail = words.is_none() ? py::str(failure) : words;
        raise_from(nb::handle(PyExc_RuntimeError)(nb::str("Invalid JSON response: ") + detail), failure);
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
    // A success reply that misses its value is a reply the program cannot read, as the upload's is;
    // its message is quoted in part.
    service_failure::raise_failure(service_failure::Kind::BadReply, redact::quote(extract_error_message(payload), {}),
                                   nb::none(), nb::str(""), nb::none());
}

}  // namespace cli::oauth
