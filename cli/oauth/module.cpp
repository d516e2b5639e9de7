/*
 * Builds the Python surface of the login and credentials module. The four define_* calls first
 * install the constants, error types, the OAuthTokens record type and the login-flow objects on
 * the module. The m.def calls then bind each C++ function with its keyword names, defaults and
 * docstring. The order matters: some defaults are read back from module attributes, so
 * define_settings must have set those attributes before the first m.def runs.
 */
#include <nanobind/nanobind.h>

#include "cli/common/module_entry.hpp"
#include "cli/oauth/oauth.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace oauth = cli::oauth;

CLI_MODULE(oauth, m) {
    oauth::define_settings(m);
    oauth::define_lookup_errors(m);
    oauth::define_token_record(m);
    oauth::define_login_flow(m);
    // The timeout is read once, here. The bound defaults of _get_json and _post_json keep this
    // object, so setting HTTP_TIMEOUT_SECONDS on the module later does not change them; callers
    // must pass timeout_seconds explicitly for that.
    nb::object timeout = m.attr("HTTP_TIMEOUT_SECONDS");

    m.def("_resolve_env", &oauth::resolve_env, "The deployment the settings are for, from the environment.");
    m.def("_env_default", &oauth::env_default, "The default of a setting for the current deployment, or None.",
          "key"_a);
    // With override left as None, the resolver falls through to the environment and then to the
    // deployment default. A blank string is still chosen and trims to "", which raises
    // RuntimeError.
    m.def("resolve_oauth_base_url", &oauth::resolve_oauth_base_url,
          "The user service's base URL: `override`, else the environment, else the default.",
          "override"_a.none() = nb::none());
    m.def("resolve_frontend_base_url", &oauth::resolve_frontend_base_url,
          "The login page's base URL: `override`, else the environment, else the default.",
          "override"_a.none() = nb::none());
    m.def("resolve_oauth_client_id", &oauth::resolve_oauth_client_id,
          "The OAuth client id: `override`, else the environment, else the default.", "override"_a.none() = nb::none());
    m.def("_join_url", &oauth::join_url, "`base_url` and `path` joined with one slash.", "base_url"_a, "path"_a);

    m.def("_safe_parse_json", &oauth::safe_parse_json, "The JSON value of a reply body, or None when it is not JSON.",
          "raw"_a);
    m.def("_extract_error_message", &oauth::extract_error_message, "The error text a reply envelope carries.",
          "payload"_a);
    m.def("_extract_token_data", &oauth::extract_token_data, "The token object of a reply envelope, or None.",
          "payload"_a);
    m.def("_get_json", &oauth::get_json, "Blocking: GETs `url` and returns the decoded JSON reply.", "url"_a,
          "timeout_seconds"_a = timeout, "extra_headers"_a.none() = nb::none());
    m.def("_post_json", &oauth::post_json,
          "Blocking: POSTs `body` as JSON to `url` and returns the decoded JSON reply.", "url"_a, "body"_a,
          "timeout_seconds"_a = timeout, "extra_headers"_a.none() = nb::none());

    // kw_only puts on_failure after the separator, so it can only be passed by name. user_token
    // may be None, so a caller without a login still gets a call rather than a type error.
    m.def("fetch_user_id_from_token", &oauth::fetch_user_id_from_token,
          "The user id the user service gives for a token, or None.", "oauth_base_url"_a, "user_token"_a.none(),
          nb::kw_only(), "on_failure"_a.none() = nb::none());
    // user_token defaults to None, so a lookup may run with only the user id.
    m.def("fetch_durudodu_account", &oauth::fetch_durudodu_account,
          "The account the user service gives for a user, or None.", "oauth_base_url"_a, "user_id"_a.none(),
          "user_token"_a.none() = nb::none());

    m.def("_ensure_auth_dir", &oauth::ensure_auth_dir,
          "Creates the folder of the credentials file, owner-only, when missing.");
    m.def("save_tokens", &oauth::save_tokens,
          "Writes the login to the credentials file, owner-only, through an atomic rename.", "tokens"_a);
    m.def("load_saved_tokens", &oauth::load_saved_tokens, "The saved login (OAuthTokens), or None when there is none.");
    // Because it waits for the refresh lock first, this call can raise TimeoutError instead of
    // returning, and then nothing is removed.
    m.def("clear_saved_tokens", &oauth::clear_saved_tokens,
          "Removes the credentials file once no refresh of it is in flight; True when there was one.");
    m.def("_token_is_still_valid", &oauth::token_is_still_valid, "True when the access token has not expired yet.",
          "tokens"_a);
    m.def("refresh_tokens", &oauth::refresh_tokens, "New tokens for a refresh token, from the user service.",
          "oauth_base_url"_a, "client_id"_a, "refresh_token"_a);
    m.def("exchange_code_for_tokens", &oauth::exchange_code_for_tokens,
          "Tokens for an authorization code and its PKCE verifier, from the user service.", "oauth_base_url"_a,
          "client_id"_a, "code"_a, "redirect_uri"_a, "code_verifier"_a);
    // The access token counts as expired TOKEN_EXPIRY_SKEW_SECONDS early, as judged by
    // _token_is_still_valid.
    m.def("get_valid_token", &oauth::get_valid_token,
          "The saved access token, refreshed when it has expired; None when there is no login.", "oauth_base_url"_a,
          "client_id"_a);
    m.def("force_refresh_token", &oauth::force_refresh_token,
          "A new access token from the saved refresh token, saved; None when that fails.", "oauth_base_url"_a,
          "client_id"_a);

    m.def("generate_code_verifier", &oauth::generate_code_verifier, "A new PKCE code verifier.");
    m.def("generate_code_challenge", &oauth::generate_code_challenge, "The PKCE S256 challenge of a code verifier.",
          "code_verifier"_a);
    m.def("generate_state", &oauth::generate_state, "A new random OAuth state value.");
    m.def("build_authorize_url", &oauth::build_authorize_url,
          "The login page address with the OAuth and PKCE parameters.", "frontend_base_url"_a, "client_id"_a,
          "redirect_uri"_a, "state"_a, "code_challenge"_a, "scope"_a = m.attr("DEFAULT_SCOPE"));
    m.def("get_token_by_code_verifier", &oauth::get_token_by_code_verifier,
          "Polls once for the tokens of a browser login; raises while it is not finished.", "oauth_base_url"_a,
          "client_id"_a, "code_verifier"_a, "on_response"_a.none() = nb::none());
    // Defaults: a 180-second overall wait and opening the browser. Every callback defaults to
    // None, meaning it is not called.
    m.def("run_login_flow", &oauth::run_login_flow,
          "The browser login: opens the login page, polls for its tokens and saves them.", "oauth_base_url"_a,
          "client_id"_a, "frontend_base_url"_a.none() = nb::none(), "timeout_seconds"_a = 180,
          "open_browser"_a.none() = true, "on_authorize_url"_a.none() = nb::none(),
          "on_poll_response"_a.none() = nb::none(), "on_poll_failure"_a.none() = nb::none());
}
