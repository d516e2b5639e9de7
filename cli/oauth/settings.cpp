// Where the user service and the login page are, which client id to use, and the module constants.
#include <initializer_list>

#include "cli/common/env.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/user_home.hpp"
#include "cli/oauth/oauth.hpp"

namespace cli::oauth {

namespace {

// Objects made at load, kept (cli/common/kept.hpp).
Kept g_env_defaults;
// Kept holders for the objects built in define_settings, so the C++ accessors below return the
// load-time objects even if the module attribute is later rebound.
Kept g_user_agent;
Kept g_not_ready_codes;

// One deployment's addresses, keyed by the setting names that env_default looks up.
nb::dict environment_row(const char* oauth, const char* frontend, const char* ws, const char* files) {
    nb::dict row;
    row["oauth_base_url"] = oauth;
    row["frontend_base_url"] = frontend;
    row["ws_url"] = ws;
    row["file_api_url"] = files;
    return row;
}

// Only the running Python's major and minor version are filled in, e.g. version_info 3.12.1 yields
// "Python-urllib/3.12" at the end of the string.
nb::str user_agent() {
    nb::object version = py::import("sys").attr("version_info");
    return nb::str("orvelo-cli/0.1 (+https://www.orvelo.ai) Python-urllib/{}.{}")
        .format(version.attr("major"), version.attr("minor"));
}

// The first candidate that is non-empty text, trimmed; a candidate of blanks is chosen and trims
// to "" (later candidates are not tried).
nb::str first_candidate(std::initializer_list<nb::object> candidates) {
    // Only the first non-empty string wins; None and non-strings are skipped. For example, (None,
    // "  ", "x") gives "", because the blank candidate is taken before "x" is reached.
    for (const nb::object& candidate : candidates) {
        if (py::is_nonempty_str(candidate)) return py::strip(candidate);
    }
    return nb::str("");
}

}  // namespace

// Runs once at module load; every value it sets is fixed from then on except where a caller
// rebinds the module attribute.
void define_settings(nb::module_& m) {
    // Placeholders under the reserved ".invalid" domain, which never resolves: an unconfigured run
    // sends a user's token nowhere, and never even looks the names up (cli/common/placeholder_address
    // stops it first). A deployment sets its addresses through the environment.
    nb::dict defaults;
    defaults["prod"] = environment_row("https://user.orvelo.invalid/orvelo/user/", "https://www.orvelo.invalid",
                                       "wss://agent.orvelo.invalid/api/v2/agent/ws/v3", "https://files.orvelo.invalid");
    defaults["staging"] = environment_row(
        "https://user-staging.orvelo.invalid/orvelo/user/", "https://staging.orvelo.invalid",
        "wss://agent-staging.orvelo.invalid/api/v2/agent/ws/v3", "https://files-staging.orvelo.invalid");
    // The same dict object goes onto the module and into the keeper, so mutating _ENV_DEFAULTS on
    // the module is seen by env_default.
    m.attr("_ENV_DEFAULTS") = defaults;
    g_env_defaults.keep(defaults);
    m.attr("DEFAULT_OAUTH_CLIENT_ID") = kDefaultOauthClientId;
    m.attr("DEFAULT_SCOPE") = kDefaultScope;
    // The path is computed once at load from the user's config folder; RefreshLock and the
    // credentials functions read AUTH_FILE_PATH again at call time.
    m.attr("AUTH_FILE_PATH") = user_home::config_folder() / nb::str("auth.json");
    m.attr("TOKEN_EXPIRY_SKEW_SECONDS") = kTokenExpirySkewSeconds;
    m.attr("HTTP_TIMEOUT_SECONDS") = kHttpTimeoutSeconds;
    m.attr("LOGIN_POLL_INTERVAL_SECONDS") = kLoginPollIntervalSeconds;
    m.attr("REFRESH_LOCK_WAIT_SECONDS") = kRefreshLockWaitSeconds;
    // A mutable set holding one code; the keeper and the module share it, as with _ENV_DEFAULTS.
    nb::object not_ready = py::import("builtins").attr("set")();
    not_ready.attr("add")(425);
    m.attr("CODE_VERIFIER_NOT_READY_CODES") = not_ready;
    g_not_ready_codes.keep(not_ready);
    nb::str agent = user_agent();
    m.attr("DEFAULT_HTTP_USER_AGENT") = agent;
    g_user_agent.keep(agent);
}

nb::handle env_defaults() { return g_env_defaults.get(); }
nb::handle default_http_user_agent() { return g_user_agent.get(); }
nb::handle code_verifier_not_ready_codes() { return g_not_ready_codes.get(); }

// An unset ORVELO_ENV gives "prod". A set value is trimmed and lowercased, e.g. " Staging "
// becomes "staging". A value of blanks gives "", which env_default then treats as unknown.
nb::str resolve_env() {
    nb::object name = env::get("ORVELO_ENV");
    if (name.is_none()) return nb::str("prod");
    return py::lower(py::strip(name));
}

// An environment name with no row falls back to the prod row. A key that the row lacks raises
// KeyError from the dict lookup.
nb::object env_default(nb::handle key) {
    nb::handle defaults = env_defaults();
    nb::object row = py::get(defaults, resolve_env());
    if (row.is_none()) row = defaults[nb::str("prod")];
    return row[key];
}

// The order is override, ORVELO_OAUTH_BASE_URL, USER_API_ROOT, then the deployment default. A
// result without a trailing slash gets one, e.g. "svc/api" becomes "svc/api/", so relative paths
// join beneath it.
nb::str resolve_oauth_base_url(nb::handle override_value) {
    nb::str base = first_candidate({nb::borrow(override_value), env::get("ORVELO_OAUTH_BASE_URL"),
                                    env::get("USER_API_ROOT"), env_default(nb::str("oauth_base_url"))});
    // This can only happen when a blank candidate was chosen, or when the chosen default is itself
    // empty.
    if (py::len(base) == 0) raise(PyExc_RuntimeError, "OAuth base URL is empty");
    if (nb::cast<bool>(base.attr("endswith")("/"))) return base;
    return nb::str(base + nb::str("/"));
}

nb::str resolve_frontend_base_url(nb::handle override_value) {
    nb::str base = first_candidate(
        {nb::borrow(override_value), env::get("ORVELO_FRONTEND"), env_default(nb::str("frontend_base_url"))});
    if (py::len(base) == 0) raise(PyExc_RuntimeError, "Frontend base URL is empty");
    return base;
}

// Uses the same non-empty-string test and order as resolve_frontend_base_url, so the name it gives
// matches the source of the value that was actually used.
const char* frontend_setting_name(nb::handle override_value) {
    if (py::is_nonempty_str(override_value)) return "frontend_base_url";
    if (py::is_nonempty_str(env::get("ORVELO_FRONTEND"))) return "ORVELO_FRONTEND";
    return "the built-in login page address";
}

nb::str resolve_oauth_client_id(nb::handle override_value) {
    nb::str client_id = first_candidate(
        {nb::borrow(override_value), env::get("ORVELO_OAUTH_CLIENT_ID"), nb::str(kDefaultOauthClientId)});
    if (py::len(client_id) == 0) raise(PyExc_RuntimeError, "OAuth client_id is empty");
    return client_id;
}

// Exactly one slash joins the parts whatever slashes either side has, e.g. "a/" and "/b" give
// "a/b". An empty base still yields a leading slash: "" and "x" give "/x".
nb::str join_url(nb::handle base_url, nb::handle path) {
    nb::object base = nb::str(base_url).attr("rstrip")("/");
    nb::object tail = nb::str(path).attr("lstrip")("/");
    return nb::str(base + nb::str("/") + tail);
}

}  // namespace cli::oauth
