// A token handed in the query configuration as "defaultToken": a plain token, or a token object in
// the saved-credentials form (nested or as JSON text) that is checked, saved or refreshed.
#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/signals_wait.hpp"
#include "cli/common/token_vocabulary.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

// Lifetime in seconds given to a token object whose expires_in is missing, falsy or not
// convertible to an integer.
constexpr long kDefaultExpiresIn = 3600;

nb::handle builtins() { return py::import("builtins"); }

// int(v or 3600), 3600 when that does not convert.
nb::object expires_in_of(nb::handle value) {
    // Every falsy value takes the default, so an expires_in of 0, "" or None becomes 3600 rather
    // than a token that has already expired.
    if (!py::truthy(value)) return nb::int_(kDefaultExpiresIn);
    try {
        return builtins().attr("int")(value);
    } catch (nb::python_error& e) {
        // Only errors that is_ordinary accepts fall back to the default, so a value such as "abc",
        // whose int() raises, gives 3600; any other error propagates.
        if (!is_ordinary(e)) throw;
        return nb::int_(kDefaultExpiresIn);
    }
}

// float(saved_at or savedAt), 0.0 when missing or not convertible.
nb::object saved_at_of(nb::handle payload) {
    nb::object value = py::first_true(payload, {"saved_at"}, py::get(payload, "savedAt"));
    // When neither key gives a value, saved_at is 0.0, so the token counts as saved at time zero.
    if (value.is_none()) return nb::float_(0.0);
    try {
        return builtins().attr("float")(value);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::float_(0.0);
    }
}

}  // namespace

nb::object parse_configured_token_payload(nb::handle raw_value) {
    // A non-string value, such as an already nested dict, is returned unchanged for the caller to
    // inspect.
    if (!py::is_str(raw_value)) return nb::borrow(raw_value);
    nb::str trimmed = py::strip(raw_value);
    bool braced = py::truthy(trimmed.attr("startswith")("{")) && py::truthy(trimmed.attr("endswith")("}"));
    // Only text whose stripped form both starts with "{" and ends with "}" is parsed; a plain
    // token such as "abc123" is returned as given.
    if (!braced) return nb::borrow(raw_value);
    try {
        return json::loads(trimmed);
    } catch (nb::python_error& e) {
        // Only a JSON decode failure is swallowed, and the untrimmed original is returned;
        // "{oops}" therefore comes back as text and is later used as a plain token.
        if (!e.matches(py::import("json").attr("JSONDecodeError"))) throw;
        return nb::borrow(raw_value);
    }
}

nb::object configured_tokens_from_payload(nb::handle raw_value, nb::handle oauth_base_url, nb::handle client_id) {
    nb::object payload = parse_configured_token_payload(raw_value);
    // None tells resolve_configured_token that the value is not a token object and should be used
    // as a plain token.
    if (!py::is_dict(payload)) return nb::none();
    nb::str access = py::strip(py::str_or(py::get(payload, token_key::kAccessToken)));
    nb::str refresh = py::strip(py::str_or(py::get(payload, token_key::kRefreshToken)));
    // A dict whose access and refresh tokens are both empty or whitespace is not a token object.
    if (py::len(access) == 0 && py::len(refresh) == 0) return nb::none();

    nb::object base = py::get(payload, "oauth_base_url");
    // The payload's own base URL wins over the caller's and is normalized here, so the object
    // carries the normalized form that is compared later.
    nb::object normalized_base = siblings::resolve_oauth_base_url(py::str_or(base, oauth_base_url));
    nb::object client = py::get(payload, "client_id");
    nb::str client_text = py::strip(py::str_or(client, client_id));
    // A client_id that is empty after stripping falls back to the caller's client_id as passed in.
    nb::object resolved_client = py::len(client_text) > 0 ? nb::object(client_text) : nb::borrow(client_id);

    return siblings::oauth_tokens(nb::arg("access_token") = access, nb::arg("refresh_token") = refresh,
                                  nb::arg("expires_in") = expires_in_of(py::get(payload, token_key::kExpiresIn)),
                                  nb::arg("saved_at") = saved_at_of(payload),
                                  nb::arg("oauth_base_url") = normalized_base, nb::arg("client_id") = resolved_client);
}

nb::object resolve_configured_token(nb::handle config_payload, nb::handle oauth_base_url, nb::handle client_id) {
    nb::object value = find_config_value(config_payload, nb::str(token_key::kDefaultToken));
    if (value.is_none()) return nb::none();
    nb::object tokens = configured_tokens_from_payload(value, oauth_base_url, client_id);
    // A plain token comes back stripped, or None when it is only whitespace.
    if (tokens.is_none()) return clean_optional_str(value);
    // A token object for another user service or client is not ours to use.
    if (!tokens.attr("oauth_base_url").equal(oauth_base_url) || !tokens.attr("client_id").equal(client_id))
        return nb::none();
    // A valid token is saved only when it carries a refresh token; its access token is returned
    // either way.
    if (py::truthy(siblings::token_is_still_valid(tokens))) {
        if (py::truthy(tokens.attr("refresh_token"))) siblings::save_tokens(tokens);
        return tokens.attr("access_token");
    }
    // An expired token without a refresh token leaves nothing to renew.
    if (!py::truthy(tokens.attr("refresh_token"))) return nb::none();
    // The service may spend the refresh token as the request reaches it (signals_wait.hpp).
    TerminatingSignalsWait answer_saved_first(kRefreshAnswerWaitSeconds);
    nb::object refreshed;
    try {
        refreshed = siblings::refresh_tokens(nb::arg("oauth_base_url") = oauth_base_url,
                                             nb::arg("client_id") = client_id,
                                             nb::arg("refresh_token") = tokens.attr("refresh_token"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        // A failed refresh yields None, which the caller sees as no configured token.
        return nb::none();
    }
    // A refresh reply without an access token is neither saved nor returned.
    if (!py::truthy(refreshed.attr("access_token"))) return nb::none();
    siblings::save_tokens(refreshed);
    return refreshed.attr("access_token");
}

}  // namespace cli::helm_desk
