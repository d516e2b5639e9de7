// Token refresh and code exchange at the user service, and the two lookups that hand the
// configuration code a usable saved token.
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/signals_wait.hpp"
#include "cli/common/token_vocabulary.hpp"
#include "cli/oauth/oauth.hpp"

namespace cli::oauth {

namespace {

bool same_settings(nb::handle record, nb::handle oauth_base_url, nb::handle client_id) {
    return record.attr("oauth_base_url").equal(oauth_base_url) && record.attr("client_id").equal(client_id);
}

// The saved login when it is one for these settings, else None.
nb::object saved_login_for(nb::handle oauth_base_url, nb::handle client_id) {
    nb::object record = load_saved_tokens();
    if (record.is_none() || !same_settings(record, oauth_base_url, client_id)) return nb::none();
    return record;
}

// After a refresh of `failed` was refused: the access token of the login the file holds now, when
// that is another one, for the same settings and not expired; else None. A run that went on without
// the refresh lock (its wait ran out) may have raced another run for the same refresh token.
nb::object login_saved_meanwhile(nb::handle failed, nb::handle oauth_base_url, nb::handle client_id) {
    nb::object record = saved_login_for(oauth_base_url, client_id);
    if (record.is_none()) return nb::none();
    nb::object access = record.attr("access_token");
    if (access.equal(failed.attr("access_token")) || !token_is_still_valid(record)) return nb::none();
    return access;
}

// Renews the saved login and saves the result, holding the refresh lock throughout; without a new
// access token, the login another run saved meanwhile, or None. `forced`: the service refused the
// run's token, so the login is renewed whatever its expiry says.
//
// The lock file is opened before the login is read, so a logout that runs after the reading shows
// as the file's removal (RefreshLock::replaced). Once the lock is held the login is read again:
// - gone (logged out), or a login for other settings: None, nothing refreshed;
// - another one than was read: another run renewed it (its new token is taken when still valid, or
//   renewed in turn), or a logout removed it and a login replaced it.
// A forced refresh renews the login the run has been using, so after a logout since the lock file
// was opened (replaced) it gives None, even when the login read is the same under the lock: the
// login saved since is not a renewal of that one. A lookup at start-up holds no login yet and takes
// the login as found.
// The result is saved only over the login it renews: when something that went without the lock
// replaced that one meanwhile, the file keeps what it left and this run goes on with its new token
// alone. A failed refresh leaves the file as it was; a failed save reaches the caller.
nb::object refresh_saved_login(nb::handle oauth_base_url, nb::handle client_id, bool forced) {
    RefreshLock lock;
    nb::object read = saved_login_for(oauth_base_url, client_id);
    if (read.is_none() || !py::truthy(read.attr("refresh_token"))) return nb::none();
    if (!forced && token_is_still_valid(read)) return read.attr("access_token");  // renewed meanwhile
    lock.take();
    // Read again under the lock: a run that refreshed the same login while this one waited has spent
    // the refresh token and saved its own login.
    nb::object current = saved_login_for(oauth_base_url, client_id);
    if (current.is_none()) return nb::none();
    // The run's login is older than the lock file it opened: a logout since then removed it, whatever
    // login was read (one saved after that logout reads the same before and under the lock).
    if (forced && lock.replaced()) return nb::none();
    if (!current.equal(read)) {
        bool renewed = !current.attr("access_token").equal(read.attr("access_token"));
        if (renewed && token_is_still_valid(current)) return current.attr("access_token");
    }
    nb::object refresh_token = current.attr("refresh_token");
    if (!py::truthy(refresh_token)) return nb::none();
    nb::object refreshed;
    {
        // The service may spend the refresh token as the request reaches it: a terminating signal
        // waits for the answer and its saving, or the next run finds a spent token.
        TerminatingSignalsWait answer_saved_first(kRefreshAnswerWaitSeconds);
        try {
            refreshed = refresh_tokens(oauth_base_url, client_id, refresh_token);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
        }
        if (refreshed.is_valid() && py::truthy(refreshed.attr("access_token"))) {
            save_tokens_over(refreshed, current);
            return refreshed.attr("access_token");
        }
    }
    return login_saved_meanwhile(current, oauth_base_url, client_id);
}

}  // namespace

nb::object refresh_tokens(nb::handle oauth_base_url, nb::handle client_id, nb::handle refresh_token) {
    nb::dict body;
    body["clientId"] = client_id;
    body[token_key::kRefreshToken] = refresh_token;
    nb::object reply =
        post_json(join_url(oauth_base_url, nb::str("web/oauth/refresh.do")), body, default_timeout(), nb::none());
    nb::object token_data = extract_token_data(reply);
    nb::object next_refresh = py::get(token_data, token_key::kRefreshToken);
    nb::object kept = py::truthy(next_refresh) ? nb::object(py::str(next_refresh)) : nb::borrow(refresh_token);
    return tokens_from_reply(token_data, oauth_base_url, client_id, kept);
}

nb::object exchange_code_for_tokens(nb::handle oauth_base_url, nb::handle client_id, nb::handle code,
                                    nb::handle redirect_uri, nb::handle code_verifier) {
    nb::dict body;
    body["clientId"] = client_id;
    body["code"] = code;
    body["redirectUri"] = redirect_uri;
    body["codeVerifier"] = code_verifier;
    nb::object reply =
        post_json(join_url(oauth_base_url, nb::str("web/oauth/token.do")), body, default_timeout(), nb::none());
    return tokens_from_reply(extract_token_data(reply), oauth_base_url, client_id);
}

nb::object get_valid_token(nb::handle oauth_base_url, nb::handle client_id) {
    nb::object record = load_saved_tokens();
    if (record.is_none() || !same_settings(record, oauth_base_url, client_id)) return nb::none();
    if (token_is_still_valid(record)) return record.attr("access_token");
    return refresh_saved_login(oauth_base_url, client_id, false);
}

nb::object force_refresh_token(nb::handle oauth_base_url, nb::handle client_id) {
    nb::object record = load_saved_tokens();
    if (record.is_none() || !py::truthy(record.attr("refresh_token"))) return nb::none();
    if (!same_settings(record, oauth_base_url, client_id)) return nb::none();
    return refresh_saved_login(oauth_base_url, client_id, true);
}

}  // namespace cli::oauth
