// cli.helm_desk, the program: the `orvelo` command's entry, its configuration and login, the
// session driver that connects to the agent and runs a one-shot or interactive session, and the
// interactive terminal UI (prompt line, question form, session picker).
//
// Its concerns live in front/ (entry, command line, console, configuration, start-up errors),
// driver/ (run_cli and its loops) and ui/ (prompt_toolkit front ends); they call each other's C++
// directly. Siblings (cli.oauth, cli.renderer, cli.wire_link, cli.thread_shelf, cli.upload_gate) are
// reached through their module objects (cli/common/seams.hpp); the sibling names the module binds at
// load are for Python callers and are not read back.
#pragma once

#include "cli/common/seams.hpp"
#include "cli/helm_desk/driver/replay_border.hpp"

namespace cli::helm_desk {

// Module constants: fixed at load, never reassigned; the module dict holds the same values.
inline constexpr const char* kDefaultWheelServerUrl = "http://127.0.0.1:11113";
inline constexpr const char* kPackageName = "orvelo_cli";
inline constexpr const char* kCliReleaseTag = "cli-v20260427125135-500-3d138ab";
inline constexpr const char* kDefaultScenario = "general";
inline constexpr const char* kDefaultThreadSource = "orvelo-cli";
inline constexpr const char* kOpenclawThreadSource = "openclaw";
inline constexpr const char* kDefaultFreeformAnswer = "later";
// The replay's quiet times (driver/replay_border.hpp).
inline constexpr double kPromptShellReplayIdleSeconds = driver::ReplayBorder::kQuietSeconds;
inline constexpr double kPromptShellReplayHardIdleSeconds = driver::ReplayBorder::kOpenTurnQuietSeconds;

}  // namespace cli::helm_desk

namespace cli::helm_desk::seams {

// The module's seams: read from the module at call time by every caller inside the module, so a
// caller or a test that replaces one changes what the program does.
// Console set-up and terminal capability: stand-ins for another platform or terminal.
inline const ModuleName initialize_console_runtime{"_initialize_console_runtime"};  // main skips it
inline const ModuleName is_windows_runtime{"_is_windows_runtime"};                  // pretend to be Windows
inline const ModuleName get_windows_kernel32{"_get_windows_kernel32"};              // a fake console API
inline const ModuleName stdin_is_interactive{"_stdin_is_interactive"};              // a terminal on stdin
inline const ModuleName stdout_supports_ansi{"_stdout_supports_ansi"};              // colour without a terminal
inline const ModuleName stdout_supports_unicode{"_stdout_supports_unicode"};
// Module state set by the console set-up, read by the capability tests; callers may preset it.
inline const ModuleName windows_utf8_streams_configured{"_WINDOWS_UTF8_STREAMS_CONFIGURED"};
inline const ModuleName windows_vt_enabled{"_WINDOWS_VT_ENABLED"};
// The line-editing toolkit loader: a missing or fake prompt_toolkit.
inline const ModuleName load_prompt_toolkit_components{"_load_prompt_toolkit_components"};
// What main runs: the session driver.
inline const ModuleName run_cli{"run_cli"};
// The self-upgrade behind "--upgrade" and "/upgrade": never run the package installer for real.
inline const ModuleName self_upgrade{"_self_upgrade"};

}  // namespace cli::helm_desk::seams

namespace cli::helm_desk::siblings {

// What the program uses of its sibling modules, read from each sibling's module object at call time.
inline const ModuleName local_attachment{"cli.upload_gate", "LocalAttachment"};
inline const ModuleName upload_attachments{"cli.upload_gate", "upload_attachments"};

inline const ModuleName stream_renderer{"cli.renderer", "StreamRenderer"};
inline const ModuleName render_profile_im{"cli.renderer", "RENDER_PROFILE_IM"};
inline const ModuleName render_profile_terminal{"cli.renderer", "RENDER_PROFILE_TERMINAL"};
inline const ModuleName stop_live_regions{"cli.renderer", "_stop_live_regions"};

inline const ModuleName invalid_token_error{"cli.oauth", "InvalidTokenError"};
inline const ModuleName oauth_tokens{"cli.oauth", "OAuthTokens"};
inline const ModuleName env_default{"cli.oauth", "_env_default"};
inline const ModuleName clear_saved_tokens{"cli.oauth", "clear_saved_tokens"};
inline const ModuleName fetch_durudodu_account{"cli.oauth", "fetch_durudodu_account"};
inline const ModuleName fetch_user_id_from_token{"cli.oauth", "fetch_user_id_from_token"};
inline const ModuleName force_refresh_token{"cli.oauth", "force_refresh_token"};
inline const ModuleName get_valid_token{"cli.oauth", "get_valid_token"};
inline const ModuleName load_saved_tokens{"cli.oauth", "load_saved_tokens"};
inline const ModuleName resolve_oauth_base_url{"cli.oauth", "resolve_oauth_base_url"};
inline const ModuleName resolve_oauth_client_id{"cli.oauth", "resolve_oauth_client_id"};
inline const ModuleName run_login_flow{"cli.oauth", "run_login_flow"};
inline const ModuleName save_tokens{"cli.oauth", "save_tokens"};
inline const ModuleName token_is_still_valid{"cli.oauth", "_token_is_still_valid"};
inline const ModuleName refresh_tokens{"cli.oauth", "refresh_tokens"};

inline const ModuleName orvelo_thread_shelf{"cli.thread_shelf", "OrveloThreadShelf"};

inline const ModuleName agent_ws_v3_client{"cli.wire_link", "AgentWsV3Client"};
inline const ModuleName wire_link_config{"cli.wire_link", "WireLinkConfig"};

}  // namespace cli::helm_desk::siblings
