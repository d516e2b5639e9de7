// The token record: its saved form, its construction from a token reply and the local expiry test.
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/records.hpp"
#include "cli/common/text.hpp"
#include "cli/common/token_vocabulary.hpp"
#include "cli/oauth/oauth.hpp"

namespace cli::oauth {

namespace {

// OAuthTokens, made once at module init and kept (cli/common/kept.hpp).
Kept g_tokens_type;

// The lifetime used when a reply's expires_in is missing, zero or otherwise falsy.
constexpr long long kDefaultLifetimeSeconds = 3600;

// This key set is the saved form of a record, so a loader of the credentials file must read the
// same six keys.
nb::dict tokens_to_dict(nb::handle self) {
    nb::dict saved;
    saved[token_key::kAccessToken] = self.attr("access_token");
    saved[token_key::kRefreshToken] = self.attr("refresh_token");
    saved[token_key::kExpiresIn] = self.attr("expires_in");
    saved["saved_at"] = self.attr("saved_at");
    saved["oauth_base_url"] = self.attr("oauth_base_url");
    saved["client_id"] = self.attr("client_id");
    return saved;
}

// Tokens appear only masked (first 8 characters and "…"), so a logged record leaks nothing.
nb::object masked(nb::handle secret) {
    // A falsy token, such as None or "", is shown as its plain repr, since there is nothing to
    // mask.
    if (!py::truthy(secret)) return py::repr(secret);
    return py::repr(text::mask_secret(secret));
}

// The four non-secret fields use !r and appear in full; only the two tokens go through masked.
nb::str tokens_repr(nb::handle self) {
    return nb::str(
               "OAuthTokens(access_token={}, refresh_token={}, expires_in={!r}, saved_at={!r}, "
               "oauth_base_url={!r}, client_id={!r})")
        .format(masked(self.attr("access_token")), masked(self.attr("refresh_token")), self.attr("expires_in"),
                self.attr("saved_at"), self.attr("oauth_base_url"), self.attr("client_id"));
}

}  // namespace

// Follows Python's int() rules: "7200" gives 7200 and 7200.9 gives 7200, while text such as "abc"
// raises ValueError. Zero is falsy, so it also becomes 3600.
nb::object lifetime_seconds(nb::handle value) {
    if (!py::truthy(value)) return nb::int_(kDefaultLifetimeSeconds);
    return py::import("builtins").attr("int")(value);
}

// The record type is built at runtime; to_dict and __repr__ are attached as methods so that
// instances bind self.
void define_token_record(nb::module_& m) {
    nb::handle tokens = g_tokens_type.keep(make_record(
        m, "OAuthTokens", "A saved login: the access and refresh tokens and where they came from.",
        {{"access_token"}, {"refresh_token"}, {"expires_in"}, {"saved_at"}, {"oauth_base_url"}, {"client_id"}}));
    tokens.attr("to_dict") =
        nb::cpp_function(&tokens_to_dict, nb::is_method(), "The record as a dict, as the credentials file stores it.");
    tokens.attr("__repr__") = nb::cpp_function(&tokens_repr, nb::is_method());
}

// Arguments are positional, in the field order given to make_record at define time.
nb::object new_oauth_tokens(nb::handle access_token, nb::handle refresh_token, nb::handle expires_in,
                            nb::handle saved_at, nb::handle oauth_base_url, nb::handle client_id) {
    return g_tokens_type.get()(access_token, refresh_token, expires_in, saved_at, oauth_base_url, client_id);
}

// An invalid (default) refresh_token handle means the refresh token is taken from the reply. Any
// valid handle, None included, replaces the reply's value.
nb::object tokens_from_reply(nb::handle token_data, nb::handle oauth_base_url, nb::handle client_id,
                             nb::handle refresh_token) {
    nb::object access = py::str_or(py::get(token_data, token_key::kAccessToken));
    nb::object refresh = refresh_token.is_valid()
                             ? nb::borrow(refresh_token)
                             : nb::object(py::str_or(py::get(token_data, token_key::kRefreshToken)));
    nb::object expires_in = lifetime_seconds(py::get(token_data, token_key::kExpiresIn));
    // saved_at is wall-clock epoch seconds as a float, stamped when the reply is turned into a
    // record, not when the service issued the token.
    nb::object saved_at = py::import("time").attr("time")();
    return new_oauth_tokens(access, refresh, expires_in, saved_at, oauth_base_url, client_id);
}

// With saved_at 1000 and expires_in 3600, the token counts as valid while time.time() is below
// 4540, which is 1000 + 3600 - 60. A saved_at of 0 or a non-positive expires_in has no usable
// expiry, so the token counts as valid.
bool token_is_still_valid(nb::handle tokens) {
    if (!py::truthy(tokens.attr("access_token"))) return false;
    nb::object saved_at = tokens.attr("saved_at");
    nb::object expires_in = tokens.attr("expires_in");
    if (saved_at.equal(nb::int_(0)) || expires_in <= nb::int_(0)) return true;
    nb::object expires_at = saved_at + expires_in - nb::int_(kTokenExpirySkewSeconds);
    return expires_at > py::import("time").attr("time")();
}

}  // namespace cli::oauth
