// The connection URL: the token, thread and language as form-encoded query pairs, and the user id
// either as the last pair (endpoints ending in /v3 or /v4) or as one escaped path segment.
#include "cli/wire_link/client.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/token_vocabulary.hpp"

namespace cli::wire_link {

namespace {

// An absent or empty user id is left out of the URL rather than sent as "None".
bool has_text(nb::handle v) { return !v.is_none() && PyUnicode_GET_LENGTH(py::str(v).ptr()) > 0; }

bool ends_with_version(const nb::str& base) {
    nb::object endswith = base.attr("endswith");
    return py::truthy(endswith(nb::make_tuple("/v3", "/v4")));
}

}  // namespace

nb::str AgentWsV3Client::build_ws_url() const {
    nb::list pairs;
    pairs.append(nb::make_tuple(token_key::kUserToken, py::str(config.attr("user_token"))));
    nb::object thread = config.attr("thread_id");
    if (py::truthy(thread)) pairs.append(nb::make_tuple("thread_id", py::str(thread)));
    nb::object language = config.attr("user_language");
    if (py::truthy(language)) pairs.append(nb::make_tuple("User_language", py::str(language)));

    nb::str base = nb::str(py::str(config.attr("base_url")).attr("rstrip")("/"));
    nb::object user_id = config.attr("user_id");
    nb::handle parse = py::import("urllib.parse");
    if (ends_with_version(base)) {
        if (has_text(user_id)) pairs.append(nb::make_tuple("user_id", py::str(user_id)));
        return nb::str("{}?{}").format(base, parse.attr("urlencode")(pairs));
    }
    // One path segment: "/", "?", "#" and "&" in an id must not add path parts or query pairs.
    nb::object segment = has_text(user_id)
                             ? nb::object(nb::str("/") + parse.attr("quote")(py::str(user_id), nb::arg("safe") = ""))
                             : nb::object(nb::str(""));
    return nb::str("{}{}?{}").format(base, segment, parse.attr("urlencode")(pairs));
}

void require_websocket_url(nb::handle url) {
    // The library's own error quotes the whole URL, token included: say only what is wrong. The
    // error is typed (UnusableAddressError, a ValueError), for its words may still quote a part of
    // the address (a port that is no number).
    nb::object reason;
    try {
        nb::object scheme = py::lower(py::import("urllib.parse").attr("urlsplit")(url).attr("scheme"));
        if (!scheme.equal(nb::str("ws")) && !scheme.equal(nb::str("wss"))) {
            service_failure::raise_unusable_address(nb::str("the agent URL must start with ws:// or wss://"),
                                                    nb::none());
        }
        py::import("websockets.uri").attr("parse_uri")(url);
        return;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e) || e.matches(service_failure::unusable_address_class())) throw;
        reason = e.matches(py::import("websockets.exceptions").attr("InvalidURI")) ? nb::object(e.value().attr("msg"))
                                                                                   : nb::object(error_text(e));
    }
    service_failure::raise_unusable_address(nb::str("invalid agent URL: ") + reason, nb::none());
}

}  // namespace cli::wire_link
