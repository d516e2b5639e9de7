// Python-visible names of the program's front (entry, command line, console, run modes,
// configuration, start-up errors, login, upgrade).
#include "cli/common/bridge.hpp"
#include "cli/helm_desk/bindings.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

void bind_console(nb::module_& m) {
    m.def("_is_truthy_env", &is_truthy_env, nb::arg("value").none());
    m.def("_clean_optional_str", &clean_optional_str, nb::arg("value").none());
    m.def("_is_windows_runtime", &is_windows_runtime);
    m.def("_reconfigure_utf8_stream", &reconfigure_utf8_stream, nb::arg("stream").none());
    m.def("_get_windows_kernel32", &get_windows_kernel32);
    m.def("_enable_windows_vt_mode", &enable_windows_vt_mode, nb::arg("kernel32").none(), nb::arg("std_handle"));
    m.def("_initialize_console_runtime", &initialize_console_runtime);
    m.def("_stdin_is_interactive", &stdin_is_interactive);
    m.def("_stdout_supports_unicode", &stdout_supports_unicode);
    m.def("_stdout_supports_ansi", &stdout_supports_ansi);
    m.def("_build_console", &build_console, nb::kw_only(), nb::arg("plain_output"));
    m.def("_print_console_notice", &print_console_notice, nb::arg("console"), nb::arg("text").none(),
          nb::kw_only(), nb::arg("style").none() = nb::none());
    m.def("_read_raw_shell_input", &read_raw_shell_input, nb::arg("prompt") = "\n> ",
          nb::arg("placeholder").none() = nb::none());
}

void bind_modes(nb::module_& m) {
    m.def("_config_indicates_openclaw_feishu", &config_indicates_openclaw_feishu,
          nb::arg("config_payload").none());
    m.def("_should_hide_session_details", &should_hide_session_details, nb::arg("args"),
          nb::arg("config_payload").none());
    m.def("_should_use_prompt_shell", &should_use_prompt_shell, nb::arg("args"));
    m.def("_is_one_shot_query", &is_one_shot_query, nb::arg("args"));
    m.def("_should_use_non_interactive", &should_use_non_interactive, nb::arg("args"),
          nb::arg("config_payload").none());
    m.def("_should_use_plain_output", &should_use_plain_output, nb::arg("args"), nb::arg("config_payload").none());
    m.def("_resolve_idle_finish_seconds", &resolve_idle_finish_seconds, nb::arg("args"), nb::kw_only(),
          nb::arg("non_interactive"));
    m.def("_resolve_render_profile", &resolve_render_profile, nb::kw_only(), nb::arg("plain_output"));
}

void bind_configuration(nb::module_& m) {
    m.def("_parse_config_payload", &parse_config_payload, nb::arg("raw_config").none());
    m.def("_parse_loose_config_payload", &parse_loose_config_payload, nb::arg("raw_text"));
    m.def("_split_top_level_pairs", &split_top_level_pairs, nb::arg("text"));
    m.def("_strip_wrapping_quotes", &strip_wrapping_quotes, nb::arg("value"));
    m.def("_find_config_value", &find_config_value, nb::arg("payload").none(), nb::arg("target_key"));
    m.def("_inject_default_thread_source", &inject_default_thread_source, nb::arg("config_payload").none());
    m.def("_parse_configured_token_payload", &parse_configured_token_payload, nb::arg("raw_value").none());
    m.def("_configured_tokens_from_payload", &configured_tokens_from_payload, nb::arg("raw_value").none(),
          nb::kw_only(), nb::arg("oauth_base_url"), nb::arg("client_id"));
    m.def("_resolve_configured_token", &resolve_configured_token, nb::arg("config_payload").none(),
          nb::kw_only(), nb::arg("oauth_base_url"), nb::arg("client_id"));
    m.def("load_runtime_defaults", &load_runtime_defaults, nb::arg("args"));
    m.def("_validate_runtime_contract", &validate_runtime_contract, nb::arg("cfg"));
}

void bind_errors(nb::module_& m) {
    m.def("_looks_like_auth_error", &looks_like_auth_error, nb::arg("detail"));
    m.def("_looks_like_network_error", &looks_like_network_error, nb::arg("detail"));
    m.def("_classify_cli_error", &classify_cli_error, nb::arg("exc"), nb::kw_only(),
          nb::arg("during_connect") = false);
    m.def("_try_refresh_token", &try_refresh_token, nb::arg("cfg"));
    def_coroutine(m, "_upload_attachments_with_auth_retry", &upload_attachments_with_auth_retry, nb::kw_only(),
                  nb::arg("cfg"), nb::arg("client"), nb::arg("thread_id").none(), nb::arg("attachments"),
                  nb::arg("debug"));
}

void bind_entry(nb::module_& m) {
    m.def("_self_upgrade", &self_upgrade, nb::arg("wheel_server_url"), nb::arg("console"));
    m.def("_handle_login_command", &handle_login_command, nb::kw_only(), nb::arg("debug"));
    m.def("_handle_logout_command", &handle_logout_command);
    m.def("_add_run_arguments", &add_run_arguments, nb::arg("parser"));
    m.def("parse_args", &parse_args, nb::arg("argv").none() = nb::none());
    m.def("main", &main_entry);
}

}  // namespace

void bind_front(nb::module_& m) {
    define_error_types(m);
    bind_console(m);
    bind_modes(m);
    bind_configuration(m);
    bind_errors(m);
    bind_entry(m);
}

}  // namespace cli::helm_desk
