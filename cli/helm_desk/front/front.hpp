// The program's front: entry, command line, console, run modes, configuration, start-up errors.
//
// For the session driver (driver/) and the interactive UI (ui/) of this module: call these C++
// functions directly (Python-visible names in brackets), except the module's seams, which every
// caller reads through cli/helm_desk/helm_desk.hpp. Arguments and results are host objects unless
// stated.
//
// Every function needs the GIL. None of them keeps references beyond the call.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"
#include "cli/helm_desk/front/login_renewal.hpp"
#include "cli/helm_desk/helm_desk.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

// ---- value helpers ---------------------------------------------------------------------------
bool is_truthy_env(nb::handle value);             // [_is_truthy_env] "1"/"true"/"yes"/"on", trimmed
nb::object clean_optional_str(nb::handle value);  // [_clean_optional_str] trimmed str, or None

// ---- console ---------------------------------------------------------------------------------
// The capability tests are seams: the rest of the module calls them through seams::.
bool stdin_is_interactive();     // [_stdin_is_interactive]
bool stdout_supports_unicode();  // [_stdout_supports_unicode]
bool stdout_supports_ansi();     // [_stdout_supports_ansi] false on a dumb terminal
// TERM names a terminal that shows text only ("dumb", "unknown"): it gets no escape sequence at all.
bool terminal_is_dumb();
nb::object build_console(bool plain_output);  // [_build_console] a new rich Console
// [_print_console_notice] `style` None or "" prints the text unchanged; markup in `text` applies.
void print_console_notice(nb::handle console, nb::handle text, nb::handle style);
// [_read_raw_shell_input] blocking: writes the prompt and reads one line. Raises EOFError at end of
// input. The session reads through read_plain_line (ui/plain_line_reader.hpp), which does not block.
nb::str read_raw_shell_input(nb::handle prompt, nb::handle placeholder);

// ---- run modes (args = the parsed command line) ----------------------------------------------
// The one-shot run's time-out when none is given (--timeout).
inline constexpr long kDefaultTimeoutSeconds = 1000000;
bool config_indicates_openclaw_feishu(nb::handle config_payload);
bool should_hide_session_details(nb::handle args, nb::handle config_payload);
bool should_use_prompt_shell(nb::handle args);
bool is_one_shot_query(nb::handle args);
bool should_use_non_interactive(nb::handle args, nb::handle config_payload);
bool should_use_plain_output(nb::handle args, nb::handle config_payload);
double resolve_idle_finish_seconds(nb::handle args, bool non_interactive);
nb::object resolve_render_profile(bool plain_output);  // RENDER_PROFILE_IM / RENDER_PROFILE_TERMINAL

// ---- runtime configuration -------------------------------------------------------------------
nb::dict load_runtime_defaults(nb::handle args);  // may block (user service, browser login)
// The same, with the login renewal rule of the run: told whose login the run's token is, and what
// the start-up's lookups asked.
nb::dict load_runtime_defaults(nb::handle args, LoginRenewal& renewal);
void validate_runtime_contract(nb::handle cfg);  // raises CliInvocationError
// Loads the nearest `.env` from the installed package's folder upwards (never from the working
// folder), once per process: only a regular file of the user's (or root's) that no one else may
// write, reached through no other account's link, and of it only the settings the program reads
// (ORVELO_*, HELM_DESK_*, USER_API_ROOT, NO_COLOR, the launcher's marks); variables already set keep
// their values. Another file found is skipped with a warning line; one too large (its expanded
// values included) or not UTF-8 text raises OSError naming it. PYTHON_DOTENV_DISABLED set true (as
// python-dotenv reads it) turns the file off. A `.env` in the working folder that is not the file
// found and sets a name the program reads gets a warning line naming dotenv_place(). `debug` prints
// the file used or skipped, or that none was found, and where the search started.
void load_dotenv_beside_package(bool debug);
// Where the program's settings file goes, as the user is told: the `.env` the search stops at, else
// "a .env in <the folder the search starts from> or a folder above it", after "<home folder>/.env"
// ("<home>/.env (or a .env in ...)") when the search walks through the home folder; None when no file is read
// (PYTHON_DOTENV_DISABLED, or a module without a file).
nb::object dotenv_place();

// ---- start-up errors and the token-refresh retry ---------------------------------------------
// The marker tests of a text. The auth test is what a service's words are asked with: a close
// reason or a 403 body that passes it asks for one refresh of the saved login before the next try,
// whose status decides (cli/common/service_failure.hpp). No failure is told apart by these tests:
// the program's own triage reads a failure's kind and status.
bool looks_like_auth_error(nb::handle detail);     // [_looks_like_auth_error] detail: str
bool looks_like_network_error(nb::handle detail);  // [_looks_like_network_error]
// [_classify_cli_error] a CliErrorInfo record (category, summary, hint, detail), worded from the
// failure's kind (cli/common/service_failure.hpp), never from its text: "auth" for the agent's
// refusal of the login; else "network" while connecting or for an unreachable or timed-out service;
// else "config".
nb::object classify_cli_error(nb::handle exc, bool during_connect);
// The CliErrorInfo of a lost connection that no reconnect repaired: "auth" when the login was
// refused by a code or status (a 4401 close with no new login, a reconnect's handshake refused with
// 401), else "network"; `detail` is what ended the connection.
nb::object classify_connection_loss(nb::handle detail, bool token_refused);
// One line on standard error for a failure shown by its own words: for an unconfigured address,
// the warning that says how to set it; for any other, `prefix` and the failure's text with control
// characters removed (it may name a path or quote a service).
void show_failure_line(nb::handle prefix, nb::handle exc);
// The failure's text as the user reads it: for an unconfigured address, the error's text and how to
// set that address ("...: set ORVELO_FRONTEND in the environment or in /home/u/.env", naming
// dotenv_place()); for any other, its own text (the type name when empty).
nb::str failure_text(nb::handle exc);
nb::object try_refresh_token(nb::handle cfg);  // [_try_refresh_token] new token or None
// Whose login `token` is: the saved login's when the credentials file holds it as the access token
// of a login for these settings (read now; a file that cannot be read holds none), else a given one.
RunLogin run_login_of(nb::handle token, nb::handle oauth_base_url, nb::handle client_id);
RunLogin run_login_of(nb::handle cfg);  // of cfg's "token", "oauth_base_url", "oauth_client_id"
// Asks `renewal` what `by` asks for and carries out its answer for the run of `cfg`: the new access
// token the run goes on with, or None (no renewal, none had, or a stand-in the user service did not
// name as cfg["user_id"]'s). Storing the token is the caller's job.
nb::object renewed_login(nb::handle cfg, LoginRenewal& renewal, AskedBy by);
// The session's upload: one more upload after a renewal, as `renewal` answers the failure.
Task<nb::object> upload_with_login_renewal(nb::object cfg, nb::object client, nb::object thread_id,
                                           nb::object attachments, bool debug, LoginRenewal& renewal);
// [_upload_attachments_with_auth_retry] list of attachment entries; the rule starts from
// run_login_of(cfg).
Task<nb::object> upload_attachments_with_auth_retry(nb::object cfg, nb::object client, nb::object thread_id,
                                                    nb::object attachments, bool debug);

// ---- self-upgrade ----------------------------------------------------------------------------
// [_self_upgrade] a seam: "--upgrade" and "/upgrade" both call it through seams::self_upgrade.
void self_upgrade(nb::handle wheel_server_url, nb::handle console);

}  // namespace cli::helm_desk
