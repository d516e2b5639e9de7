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
    nb::object timeout = m.attr("HTTP_TIMEOUT_SECONDS");

    m.def("_resolve_env", &oauth::resolve_env);
    m.def("_env_default", &oauth::env_default, "key"_a);
    m.def("resolve_oauth_base_url", &oauth::resolve_oauth_base_url, "override"_a.none() = nb::none());
    m.def("resolve_frontend_base_url", &oauth::resolve_frontend_base_url, "override"_a.none() = nb::none());
    m.def("resolve_oauth_client_id", &oauth::resolve_oauth_client_id, "override"_a.none() = nb::none());
    m.def("_join_url", &oauth::join_url, "base_url"_a, "path"_a);

    m.def("_safe_parse_json", &oauth::safe_parse_json, "raw"_a);
    m.def("_extract_error_message", &oauth::extract_error_message, "payload"_a);
    m.def("_extract_token_data", &oauth::extract_token_data, "payload"_a);
    m.def("_get_json", &oauth::get_json, "url"_a, "timeout_seconds"_a = timeout, "extra_headers"_a.none() = nb::none());
    m.def("_post_json", &oauth::post_json, "url"_a, "body"_a, "timeout_seconds"_a = timeout,
          "extra_headers"_a.none() = nb::none());

    m.def("fetch_user_id_from_token", &oauth::fetch_user_id_from_token, "oauth_base_url"_a, "user_token"_a.none());
    m.def("fetch_durudodu_account", &oauth::fetch_durudodu_account, "oauth_base_url"_a, "user_id"_a.none(),
          "user_token"_a.none() = nb::none());

    m.def("_ensure_auth_dir", &oauth::ensure_auth_dir);
    m.def("save_tokens", &oauth::save_tokens, "tokens"_a);
    m.def("load_saved_tokens", &oauth::load_saved_tokens);
    m.def("clear_saved_tokens", &oauth::clear_saved_tokens);
    m.def("_token_is_still_valid", &oauth::token_is_still_valid, "tokens"_a);
    m.def("refresh_tokens", &oauth::refresh_tokens, "oauth_base_url"_a, "client_id"_a, "refresh_token"_a);
    m.def("exchange_code_for_tokens", &oauth::exchange_code_for_tokens, "oauth_base_url"_a, "client_id"_a, "code"_a,
          "redirect_uri"_a, "code_verifier"_a);
    m.def("get_valid_token", &oauth::get_valid_token, "oauth_base_url"_a, "client_id"_a);
    m.def("force_refresh_token", &oauth::force_refresh_token, "oauth_base_url"_a, "client_id"_a);

    m.def("generate_code_verifier", &oauth::generate_code_verifier);
    m.def("generate_code_challenge", &oauth::generate_code_challenge, "code_verifier"_a);
    m.def("generate_state", &oauth::generate_state);
    m.def("build_authorize_url", &oauth::build_authorize_url, "frontend_base_url"_a, "client_id"_a, "redirect_uri"_a,
          "state"_a, "code_challenge"_a, "scope"_a = m.attr("DEFAULT_SCOPE"));
    m.def("get_token_by_code_verifier", &oauth::get_token_by_code_verifier, "oauth_base_url"_a, "client_id"_a,
          "code_verifier"_a, "on_response"_a.none() = nb::none());
    m.def("run_login_flow", &oauth::run_login_flow, "oauth_base_url"_a, "client_id"_a,
          "frontend_base_url"_a.none() = nb::none(), "timeout_seconds"_a = 180, "open_browser"_a.none() = true,
          "on_authorize_url"_a.none() = nb::none(), "on_poll_response"_a.none() = nb::none());
}
