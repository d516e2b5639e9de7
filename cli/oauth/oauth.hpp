// cli.oauth, login and credentials: user-service settings, JSON over HTTP, token validation and
// account lookup, the token record and credentials file, token refresh and the browser login.
// Every operation is synchronous and reads the environment afresh. The module loads no sibling.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/common/seams.hpp"

namespace cli::oauth {

namespace nb = nanobind;

namespace seams {
// The module's seams (cli/common/seams.hpp): read from the module at call time, so a caller or a
// test that sets them moves the credentials file or paces the browser login.
inline const ModuleName auth_file_path{"AUTH_FILE_PATH"};                            // where the credentials live
inline const ModuleName login_poll_interval_seconds{"LOGIN_POLL_INTERVAL_SECONDS"};  // login poll pace
// How long a refresh waits for another run's refresh of the same credentials (a caller that cannot
// wait that long sets less).
inline const ModuleName refresh_lock_wait_seconds{"REFRESH_LOCK_WAIT_SECONDS"};
}  // namespace seams

// Module constants, fixed at load (the module dict holds the same values).
inline constexpr const char* kDefaultOauthClientId = "orvelo-cli";
inline constexpr const char* kDefaultScope = "all";
inline constexpr int kTokenExpirySkewSeconds = 60;
inline constexpr int kHttpTimeoutSeconds = 20;
inline constexpr int kLoginPollIntervalSeconds = 3;
// Longer than one refresh at the HTTP time-out plus its save, so a run that waits normally finds
// the other run's login saved; a wait that runs out goes on without the lock.
inline constexpr int kRefreshLockWaitSeconds = 30;

// Settings (settings.cpp).
void define_settings(nb::module_& m);
// Objects the settings made at load, kept while the module lives (cli/common/kept.hpp).
nb::handle env_defaults();                   // _ENV_DEFAULTS
nb::handle default_http_user_agent();        // DEFAULT_HTTP_USER_AGENT
nb::handle code_verifier_not_ready_codes();  // CODE_VERIFIER_NOT_READY_CODES
nb::str resolve_env();
nb::object env_default(nb::handle key);
nb::str resolve_oauth_base_url(nb::handle override_value);
nb::str resolve_frontend_base_url(nb::handle override_value);
// Where resolve_frontend_base_url takes its value from, as the user names it in a failure line:
// "frontend_base_url" (the argument), "ORVELO_FRONTEND" or the built-in address.
const char* frontend_setting_name(nb::handle override_value);
nb::str resolve_oauth_client_id(nb::handle override_value);
nb::str join_url(nb::handle base_url, nb::handle path);

// JSON over HTTP (http_json.cpp).
nb::object safe_parse_json(nb::handle raw);
nb::str extract_error_message(nb::handle payload);
nb::object extract_token_data(nb::handle payload);
nb::object get_json(nb::handle url, nb::handle timeout_seconds, nb::handle extra_headers);
nb::object post_json(nb::handle url, nb::handle body, nb::handle timeout_seconds, nb::handle extra_headers);
// The default time-out of the two requests (HTTP_TIMEOUT_SECONDS as loaded).
nb::object default_timeout();

// Token validation and account lookup (lookups.cpp).
void define_lookup_errors(nb::module_& m);
// `on_failure`, when given, is called with the failure of a request that gives None (one that did
// not reject the token), so a caller can say why the user id is unknown.
nb::object fetch_user_id_from_token(nb::handle oauth_base_url, nb::handle user_token,
                                    nb::handle on_failure = nb::handle());
nb::object fetch_durudodu_account(nb::handle oauth_base_url, nb::handle user_id, nb::handle user_token);

// The token record (token_record.cpp).
void define_token_record(nb::module_& m);
nb::object new_oauth_tokens(nb::handle access_token, nb::handle refresh_token, nb::handle expires_in,
                            nb::handle saved_at, nb::handle oauth_base_url, nb::handle client_id);
// A record from the token object of a reply; `refresh_token` replaces the reply's refresh token
// when it is valid (refresh keeps the old one when the reply carries none).
nb::object tokens_from_reply(nb::handle token_data, nb::handle oauth_base_url, nb::handle client_id,
                             nb::handle refresh_token = nb::handle());
bool token_is_still_valid(nb::handle tokens);
// A member's lifetime in whole seconds (int() rules), 3600 when it is empty.
nb::object lifetime_seconds(nb::handle value);

// The credentials file (credentials_file.cpp).
nb::object auth_file_path();  // AUTH_FILE_PATH as a pathlib.Path
void ensure_auth_dir();
void save_tokens(nb::handle tokens);
// Saves `tokens` only while the file still holds `expected` (the login they renew, as loaded
// before), read again now; false, writing nothing, when a logout, another login or a file that no
// longer reads as a login replaced it. The caller holds the refresh lock, as logout does when it
// removes the login; a writer without it (a browser login) may still land between the check and
// the rename.
bool save_tokens_over(nb::handle tokens, nb::handle expected);
nb::object load_saved_tokens();
// Takes the refresh lock first, so a refresh in flight ends (and saves) before the login is
// removed; raises TimeoutError, removing nothing, when another holder kept it past the wait.
bool clear_saved_tokens();

// One refresh of the saved credentials at a time (refresh_lock.cpp): an advisory lock on "auth.lock"
// beside the credentials file (flock; msvcrt's byte lock on Windows), taken by a run before it
// refreshes and released when the new login is saved, and by logout while it removes the login.
// Making a RefreshLock opens (creates) the file; take() waits up to REFRESH_LOCK_WAIT_SECONDS for
// another holder. When that runs out (timed_out), or no lock can be had (a read-only folder, a link
// or something else in its place, a file system without locks), the caller goes on without it. The
// lock file is created owner-only, never opened through a link (where the platform has O_NOFOLLOW),
// and never written, so a file of that name that is not ours loses nothing. Logout removes it while
// holding it, and nothing else removes it: a run that opened it before reading the saved login and
// finds it removed (replaced) knows that a logout ran since that reading. A run that waited on the
// removed file then takes the lock on the file in its place, so holders still exclude one another.
class RefreshLock {
public:
    RefreshLock();
    ~RefreshLock();
    RefreshLock(const RefreshLock&) = delete;
    RefreshLock& operator=(const RefreshLock&) = delete;

    // Waits for the lock and takes it (or goes on without, as above). Called once.
    void take();
    // The wait ran out while another holder kept the lock (not: no lock to be had here).
    bool timed_out() const { return timed_out_; }
    // After take(): the file opened when this lock was made had been removed by then (a logout). Not
    // known where no lock file could be opened, nor on Windows, where an open file is not removed.
    bool replaced() const { return replaced_; }
    // Removes the lock file, held or not (an error removing it is ignored: it holds no login).
    void remove_file();

    // auth_file_path() with the ".lock" suffix: the file the lock is taken on.
    static nb::object file_path();

private:
    nb::object fd_;  // the open lock file (held once take() has taken it), else None
    bool held_ = false;
    bool timed_out_ = false;
    bool replaced_ = false;
};

// Refresh and code exchange (token_refresh.cpp).
nb::object refresh_tokens(nb::handle oauth_base_url, nb::handle client_id, nb::handle refresh_token);
nb::object exchange_code_for_tokens(nb::handle oauth_base_url, nb::handle client_id, nb::handle code,
                                    nb::handle redirect_uri, nb::handle code_verifier);
nb::object get_valid_token(nb::handle oauth_base_url, nb::handle client_id);
nb::object force_refresh_token(nb::handle oauth_base_url, nb::handle client_id);

// Browser login with PKCE (login_flow.cpp).
void define_login_flow(nb::module_& m);
nb::str generate_code_verifier();
nb::str generate_code_challenge(nb::handle code_verifier);
nb::str generate_state();
nb::str build_authorize_url(nb::handle frontend_base_url, nb::handle client_id, nb::handle redirect_uri,
                            nb::handle state, nb::handle code_challenge, nb::handle scope);
nb::object get_token_by_code_verifier(nb::handle oauth_base_url, nb::handle client_id, nb::handle code_verifier,
                                      nb::handle on_response);
// `on_poll_failure`, when given, is called with the one-line description of each check that failed
// unlike the failure before it (a check that got no reply, or a reply it could not read); the
// time-out error names the last such failure.
nb::object run_login_flow(nb::handle oauth_base_url, nb::handle client_id, nb::handle frontend_base_url,
                          nb::handle timeout_seconds, nb::handle open_browser, nb::handle on_authorize_url,
                          nb::handle on_poll_response, nb::handle on_poll_failure);

}  // namespace cli::oauth
