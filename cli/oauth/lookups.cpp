// Token validation and account lookup at the user service. Both tell an explicit rejection of the
// token (InvalidTokenError, answered by the caller with one forced refresh) from every other
// failure, which gives None so the caller can go on without the value. Each rejection carries what
// the service's answer was (service_failure::carry_login_answer): a refusal for a status (an error
// reply's 401 or 403, the rule in cli/common/service_failure.hpp) and for the token check's failure
// code; words that ask for the account's failure code, which rejects only when its message carries a
// marker and which the caller never lets end the run. A status's rejection also has that failure as
// its cause.
#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"
#include "cli/common/redact.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/token_vocabulary.hpp"
#include "cli/oauth/oauth.hpp"

namespace cli::oauth {

namespace {

void invalid_token_init(nb::handle self, nb::handle message) {
    nb::handle(PyExc_Exception).attr("__init__")(self, message);
}

// InvalidTokenError, made once at module init and kept (cli/common/kept.hpp).
Kept g_invalid_token_error;

nb::object invalid_token_error(nb::handle message) { return g_invalid_token_error.get()(message); }

// The rejection texts show the token masked only: the service may echo it back.
nb::str masked(nb::handle text, nb::handle token, std::size_t limit) {
    const nb::object tokens[] = {nb::borrow(token)};
    return redact::quote(text, redact::maskable_only(tokens), limit);
}

nb::object rejection(nb::handle message, service_failure::LoginAnswer answer) {
    nb::object error = invalid_token_error(message);
    service_failure::carry_login_answer(error, answer);
    return error;
}

// "<prefix>. <failure text>", trimmed, raised with the failure as its cause: the status refused.
[[noreturn]] void raise_transport_rejection(const char* prefix, nb::handle failure, nb::handle token) {
    nb::object message = nb::str(nb::str(prefix) + nb::str(". ") + error_text(failure)).attr("strip")();
    raise_from(rejection(masked(message, token, redact::kLineCharacters), service_failure::LoginAnswer::kRefused),
               failure);
}

// "<prefix> (code=<code>). <server message>", trimmed, without a cause; the message quoted in part.
[[noreturn]] void raise_code_rejection(const char* prefix, nb::handle code_text, nb::handle server_message,
                                       nb::handle token, service_failure::LoginAnswer answer) {
    nb::object quoted = masked(server_message, token, redact::kQuoteCharacters);
    nb::object message =
        nb::str(nb::str(prefix) + nb::str(" (code=") + code_text + nb::str("). ") + quoted).attr("strip")();
    raise_instance(rejection(masked(message, token, redact::kLineCharacters), answer));
}

// What an account reply's failure-code message may say of the login: not logged in, no longer valid.
constexpr const char* kMessageRejectionMarkers[] = {"token", "unauthorized", "未登录", "已失效"};

nb::str code_text(nb::handle reply) { return py::str(py::get(reply, "code")); }

// "msg" when not empty, else "message" when not empty, else "".
nb::str server_message(nb::handle reply) {
    nb::object msg = py::get(reply, "msg");
    if (py::truthy(msg)) return py::str(msg);
    nb::object message = py::get(reply, "message");
    if (py::truthy(message)) return py::str(message);
    return nb::str("");
}

nb::str user_id_text(nb::handle data) {
    if (py::is_dict(data)) return py::strip(py::first_true(data, {"userId", "user_id", "id"}, nb::str("")));
    if (py::is_bool(data) || !py::truthy(data)) return nb::str("");
    return py::strip(data);
}

}  // namespace

void define_lookup_errors(nb::module_& m) {
    placeholder_address::define_error(m);
    service_failure::define_error(m);
    nb::handle error = g_invalid_token_error.keep(make_exception_class(
        m, "InvalidTokenError", PyExc_Exception, "Raised when the auth server explicitly rejects a token."));
    error.attr("__init__") =
        nb::cpp_function(&invalid_token_init, nb::is_method(), nb::arg("message") = "Token is invalid or expired.");
}

nb::object fetch_user_id_from_token(nb::handle oauth_base_url, nb::handle user_token, nb::handle on_failure) {
    if (!py::truthy(user_token)) return nb::none();
    nb::dict body;
    body[token_key::kOrveloToken] = user_token;
    nb::dict headers;
    headers[token_key::kAuthorizationHeader] = user_token;
    nb::object reply;
    try {
        reply = post_json(join_url(oauth_base_url, nb::str("api/user/validUserToken.do")), body, default_timeout(),
                          headers);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        nb::object failure = nb::borrow(e.value());
        if (service_failure::is_refusal(failure, service_failure::kUserServiceRefusal))
            raise_transport_rejection("Token rejected by auth server", failure, user_token);
        if (on_failure.is_valid() && !on_failure.is_none()) on_failure(failure);
        return nb::none();
    }
    nb::str code = code_text(reply);
    if (!code.equal(nb::str("200")))
        raise_code_rejection("Token rejected by auth server", code, server_message(reply), user_token,
                             service_failure::LoginAnswer::kRefused);

    nb::str user_id = user_id_text(py::get(reply, "data"));
    if (py::len(user_id) == 0) return nb::none();
    if (user_id.equal(nb::str("0"))) return nb::str("orvelo_evaluation_user");
    return user_id;
}

nb::object fetch_durudodu_account(nb::handle oauth_base_url, nb::handle user_id, nb::handle user_token) {
    if (!py::truthy(user_id)) return nb::none();
    const bool has_token = user_token.is_valid() && py::truthy(user_token);
    nb::dict headers;
    headers["x-user-id"] = user_id;
    if (has_token) {
        headers[token_key::kAuthorizationHeader] = user_token;
        headers[token_key::kUserTokenHeader] = user_token;
    }
    nb::object reply;
    try {
        reply = get_json(join_url(oauth_base_url, nb::str("web/user/getUser.do")), default_timeout(), headers);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        nb::object failure = nb::borrow(e.value());
        if (has_token && service_failure::is_refusal(failure, service_failure::kUserServiceRefusal))
            raise_transport_rejection("Token rejected by user-info endpoint", failure, user_token);
        return nb::none();
    }
    nb::str code = code_text(reply);
    if (!code.equal(nb::str("200"))) {
        if (!has_token) return nb::none();
        nb::str message = py::strip(server_message(reply));
        if (service_failure::carries_marker(message, kMessageRejectionMarkers))
            raise_code_rejection("Token rejected by user-info endpoint", code, message, user_token,
                                 service_failure::LoginAnswer::kWordsAsk);
        return nb::none();
    }
    nb::object data = py::get(reply, "data");
    if (!py::is_dict(data)) return nb::none();
    nb::object account = py::get(data, "account");
    if (!py::truthy(account)) return nb::none();
    nb::str name = py::strip(account);
    if (py::len(name) == 0) return nb::none();
    return name;
}

}  // namespace cli::oauth
