// Python-visible names of the program's front (entry, command line, console, run modes,
// configuration, start-up errors, login, upgrade).
#include "cli/helm_desk/bindings.hpp"
#include "cli/common/bridge.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

// Registers the console helpers on m under underscore-prefixed names. Only the parameters marked
// .none() are declared to accept None from Python.
void bind_console(nb::module_& m) {
    m.def("_is_truthy_env", &is_truthy_env, "True for \"1\", \"true\", \"yes\" or \"on\" (trimmed, any case).",
          nb::arg("value").none());
    m.def("_clean_optional_str", &clean_optional_str,
          "The value as trimmed text, or None when it is empty or not text.", nb::arg("value").none());
    m.def("_is_windows_runtime", &is_windows_runtime, "True when the host runs on Windows.");
    m.def("_reconfigure_utf8_stream", &reconfigure_utf8_stream,
          "Switches a text stream to UTF-8; True when it now writes UTF-8.", nb::arg("stream").none());
    m.def("_get_windows_kernel32", &get_windows_kernel32,
          "The Windows console API (kernel32), or None off Windows or when it cannot be loaded.");
    m.def("_enable_windows_vt_mode", &enable_windows_vt_mode,
          "Turns on escape-sequence processing for a Windows console handle; True when it is on.",
          nb::arg("kernel32").none(), nb::arg("std_handle"));
    m.def("_initialize_console_runtime", &initialize_console_runtime,
          "Prepares the console: UTF-8 streams and, on Windows, code pages and escape sequences.");
    m.def("_stdin_is_interactive", &stdin_is_interactive, "True when standard input is a terminal.");
    m.def("_stdout_supports_unicode", &stdout_supports_unicode, "True when standard output can show Unicode.");
    m.def("_stdout_supports_ansi", &stdout_supports_ansi,
          "True when standard output shows colours and escape sequences.");
    // plain_output is keyword-only, so a bare positional True cannot be passed by mistake.
    m.def("_build_console", &build_console, "A new rich Console for plain or terminal output.", nb::kw_only(),
          nb::arg("plain_output"));
    // style is keyword-only and defaults to None, which gives the docstring's unstyled notice.
    // text may also be None.
    m.def("_print_console_notice", &print_console_notice,
          "Prints a notice on the console, in `style` when one is given.", nb::arg("console"), nb::arg("text").none(),
          nb::kw_only(), nb::arg("style").none() = nb::none());
    // With no arguments, the prompt starts on a new line as "> ". placeholder defaults to None.
    m.def("_read_raw_shell_input", &read_raw_shell_input,
          "Blocking: writes the prompt and reads one line; EOFError at end of input.", nb::arg("prompt") = "\n> ",
          nb::arg("placeholder").none() = nb::none());
}

// Registers the mode predicates. Most take the parsed argument namespace together with the decoded
// --config mapping, which may be None when no --config was given.
void bind_modes(nb::module_& m) {
    m.def("_config_indicates_openclaw_feishu", &config_indicates_openclaw_feishu,
          "True when the query configuration comes from the OpenClaw Feishu/Lark caller.",
          nb::arg("config_payload").none());
    m.def("_should_hide_session_details", &should_hide_session_details,
          "True when thread ids and endpoints are kept off the screen.", nb::arg("args"),
          nb::arg("config_payload").none());
    m.def("_should_use_prompt_shell", &should_use_prompt_shell,
          "True when the interactive shell uses the line-editing prompt.", nb::arg("args"));
    m.def("_is_one_shot_query", &is_one_shot_query, "True when the command line runs one query and ends.",
          nb::arg("args"));
    m.def("_should_use_non_interactive", &should_use_non_interactive, "True when the run asks the user nothing.",
          nb::arg("args"), nb::arg("config_payload").none());
    m.def("_should_use_plain_output", &should_use_plain_output,
          "True when output is plain text, without colours or live regions.", nb::arg("args"),
          nb::arg("config_payload").none());
    // non_interactive must be passed by keyword. The caller works it out first, for example with
    // _should_use_non_interactive.
    m.def("_resolve_idle_finish_seconds", &resolve_idle_finish_seconds,
          "How long a quiet turn waits before it counts as finished, in seconds.", nb::arg("args"), nb::kw_only(),
          nb::arg("non_interactive"));
    m.def("_resolve_render_profile", &resolve_render_profile,
          "The renderer's output profile for plain or terminal output.", nb::kw_only(), nb::arg("plain_output"));
}

// Registers the --config parsing helpers and the runtime-configuration loaders. The parsing
// helpers are the functions of config_payload.cpp.
void bind_configuration(nb::module_& m) {
    m.def("_parse_config_payload", &parse_config_payload,
          "The --config value as a mapping: JSON, or loose key=value pairs.", nb::arg("raw_config").none());
    m.def("_parse_loose_config_payload", &parse_loose_config_payload,
          "Loose key=value pairs of a --config value as a mapping.", nb::arg("raw_text"));
    m.def("_split_top_level_pairs", &split_top_level_pairs,
          "The comma-separated parts of a loose --config value, brackets and quotes kept whole.", nb::arg("text"));
    m.def("_strip_wrapping_quotes", &strip_wrapping_quotes, "The text without one pair of matching quotes around it.",
          nb::arg("value"));
    // payload may be None; the search then finds nothing.
    m.def("_find_config_value", &find_config_value, "The first value of `target_key` in a nested payload, depth-first.",
          nb::arg("payload").none(), nb::arg("target_key"));
    m.def("_inject_default_thread_source", &inject_default_thread_source,
          "The payload with a default \"source\" when it names no client.", nb::arg("config_payload").none());
    m.def("_parse_configured_token_payload", &parse_configured_token_payload,
          "A \"defaultToken\" value decoded into a token mapping, or None.", nb::arg("raw_value").none());
    // oauth_base_url and client_id are keyword-only. The same holds for _resolve_configured_token
    // below.
    m.def("_configured_tokens_from_payload", &configured_tokens_from_payload,
          "The OAuthTokens a \"defaultToken\" value stands for, or None.", nb::arg("raw_value").none(), nb::kw_only(),
          nb::arg("oauth_base_url"), nb::arg("client_id"));
    m.def("_resolve_configured_token", &resolve_configured_token,
          "The access token the query configuration provides, refreshed when due, or None.",
          nb::arg("config_payload").none(), nb::kw_only(), nb::arg("oauth_base_url"), nb::arg("client_id"));
    // The static_cast picks the overload that takes one handle, which m.def needs when the name is
    // overloaded. Like parse_args and main, this name has no leading underscore.
    m.def("load_runtime_defaults", static_cast<nb::dict (*)(nb::handle)>(&load_runtime_defaults),
          "The runtime configuration from the command line, the environment and the saved login.", nb::arg("args"));
    m.def("_validate_runtime_contract", &validate_runtime_contract,
          "Raises CliInvocationError when the runtime configuration cannot run a session.", nb::arg("cfg"));
}

// Registers error classification, token refresh and the attachment upload that retries once on a
// rejected token.
void bind_errors(nb::module_& m) {
    m.def("_looks_like_auth_error", &looks_like_auth_error,
          "True when an error text reads as a rejected login or token.", nb::arg("detail"));
    m.def("_looks_like_network_error", &looks_like_network_error, "True when an error text reads as a network failure.",
          nb::arg("detail"));
    // during_connect defaults to false, so callers outside the connect step need not pass it.
    m.def("_classify_cli_error", &classify_cli_error,
          "The CliErrorInfo (category, summary, hint, detail) the user is shown for an error.", nb::arg("exc"),
          nb::kw_only(), nb::arg("during_connect") = false);
    m.def("_try_refresh_token", &try_refresh_token, "A new access token after one forced refresh, or None.",
          nb::arg("cfg"));
    // Registered with def_coroutine instead of m.def. All its arguments are keyword-only, and
    // thread_id may be None.
    def_coroutine(m, "_upload_attachments_with_auth_retry", &upload_attachments_with_auth_retry,
                  "Uploads the attachments, refreshing the token once when it is rejected.", nb::kw_only(),
                  nb::arg("cfg"), nb::arg("client"), nb::arg("thread_id").none(), nb::arg("attachments"),
                  nb::arg("debug"));
}

// Registers the program entry and its commands: upgrade, login, logout, argument declaration,
// parsing and main.
void bind_entry(nb::module_& m) {
    m.def("_self_upgrade", &self_upgrade, "Installs the newest release from the wheel server.",
          nb::arg("wheel_server_url"), nb::arg("console"));
    m.def("_handle_login_command", &handle_login_command, "The login command: a browser login, saved for later runs.",
          nb::kw_only(), nb::arg("debug"));
    m.def("_handle_logout_command", &handle_logout_command, "The logout command: forgets the saved login.");
    m.def("_add_run_arguments", &add_run_arguments, "Declares the run options on `parser`.", nb::arg("parser"));
    // argv defaults to None, which parse_args hands to argparse's parse_args unchanged.
    m.def("parse_args", &parse_args, "The parsed command line (sys.argv when `argv` is None).",
          nb::arg("argv").none() = nb::none());
    m.def("main", &main_entry, "The `orvelo` command.");
}

}  // namespace

// define_error_types runs before the groups whose docstrings name CliInvocationError and
// CliErrorInfo. All six calls add names to the same module m.
void bind_front(nb::module_& m) {
    define_error_types(m);
    bind_console(m);
    bind_modes(m);
    bind_configuration(m);
    bind_errors(m);
    bind_entry(m);
}

}  // namespace cli::helm_desk
