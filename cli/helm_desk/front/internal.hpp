// Functions shared between the front's own source files (not meant for the driver or the UI; they
// use front.hpp).
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

#include "cli/common/py.hpp"
#include "cli/helm_desk/front/login_renewal.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

// sys.<name>, or None when the host has no such stream.
nb::object sys_stream_or_none(const char* name);
// `needle in text` for a Python str and UTF-8 needle.
bool text_contains(nb::handle text, const char* needle);

// Console set-up.
bool is_windows_runtime();
bool reconfigure_utf8_stream(nb::handle stream);
nb::object get_windows_kernel32();
bool enable_windows_vt_mode(nb::handle kernel32, nb::handle std_handle);
void initialize_console_runtime();
// Unbuffered standard output and error (`python -u`) get a buffered binary layer, which finishes a
// write that a signal cut short, and standard output a raw file whose failed write ends the program
// (process_end.hpp); run once at start, before anything is printed.
void give_standard_streams_whole_writes();

// Command line and entry.
const char* build_version();  // the distribution's version, compiled in (build_version.cpp)
nb::object parse_args(nb::handle argv);
void add_run_arguments(nb::handle parser);
void main_entry();

// Query configuration payload.
nb::object parse_config_payload(nb::handle raw_config);
nb::object parse_loose_config_payload(nb::handle raw_text);
nb::list split_top_level_pairs(nb::str text);  // text only: read by code point
nb::str strip_wrapping_quotes(nb::str value);
nb::object find_config_value(nb::handle payload, nb::handle target_key);
nb::object inject_default_thread_source(nb::handle config_payload);

// Token given as "defaultToken" in the query configuration.
nb::object parse_configured_token_payload(nb::handle raw_value);
nb::object configured_tokens_from_payload(nb::handle raw_value, nb::handle oauth_base_url, nb::handle client_id);
nb::object resolve_configured_token(nb::handle config_payload, nb::handle oauth_base_url, nb::handle client_id);

// Start-up errors: the exception and record classes are made once at module init.
void define_error_types(nb::module_& m);
// Raises CliInvocationError (detail None when empty `detail` handle); chained to `cause` when given.
[[noreturn]] void raise_invocation_error(const char* category, nb::handle summary, nb::handle hint,
                                         nb::handle detail = nb::handle(), nb::handle cause = nb::handle());
bool is_cli_invocation_error(nb::handle value);

// Login and logout commands.
void handle_login_command(bool debug);
void handle_logout_command();
// The saved access token for these settings, or none; a credentials file that cannot be read as
// tokens counts as "not logged in" (the browser login then replaces it). A refreshed login that
// cannot be saved raises the file-system error; one larger than the credentials file may hold ends
// the process like a failed browser login.
nb::object saved_token(nb::handle oauth_base_url, nb::handle client_id);
// The OAuth module's `force_refresh_token` with these settings; a refreshed login larger than the
// credentials file may hold ends the process like a failed browser login.
nb::object forced_refresh_token(nb::handle oauth_base_url, nb::handle client_id);
// The browser login (the OAuth module's `run_login_flow` with these settings and callbacks; None
// for no poll callback; `on_poll_failure` is passed only when given); returns its result. A login
// that ends without a login (time-out, no access token, no login page setting, a login larger than
// the credentials file may hold) ends the process with status 1 after the failure line on
// `console`: the login command and a run's start-up report it the same way.
nb::object browser_login_or_exit(nb::handle console, nb::handle oauth_base_url, nb::handle client_id,
                                 nb::handle on_authorize_url, nb::handle on_poll_response,
                                 nb::handle on_poll_failure = nb::handle());

// The user id the user service names as `token`'s owner, or None: a rejection of the token, a lookup
// that fails otherwise or names no one.
nb::object user_service_named(nb::handle oauth_base_url, nb::handle token);
// The user service names `token` as the login of `user_id` (an id the run knows; None names no one).
bool user_service_names(nb::handle oauth_base_url, nb::handle token, nb::handle user_id);

// Asks `renewal` what `by` asks for and carries out its answer: `refresh()` renews the saved login
// (its new access token, or None), and a stand-in is kept only when `names_the_user(token)`. A run
// that knows no user of its own (`run_user` None or empty) has no stand-in, so the saved login is
// then not renewed for one. Returns the token the run goes on with, or None; tells `renewal` which.
template <typename Refresh, typename NamesTheUser>
nb::object renew_as_answered(LoginRenewal& renewal, AskedBy by, nb::handle run_user, Refresh&& refresh,
                             NamesTheUser&& names_the_user) {
    const Renewal answer = renewal.asked(by);
    const bool renews = answer == Renewal::kRenewSaved || (answer == Renewal::kStandIn && py::truthy(run_user));
    nb::object token = renews ? refresh() : nb::none();
    // The saved login renewed for a given token goes nowhere but the user service unless it is the
    // run's user's.
    const bool had = py::truthy(token) && (answer != Renewal::kStandIn || names_the_user(token));
    renewal.renewed(had);
    return had ? token : nb::none();
}

// A copy of a reply/payload with every token-like value masked, for debug output.
nb::object masked_for_display(nb::handle value);

}  // namespace cli::helm_desk
