// Browser login with PKCE (S256) and no local server: the login page sends the browser on to the
// user service's own callback, and the client polls the service with its code verifier until the
// tokens are handed over or the time-out passes.
#include <algorithm>
#include <utility>

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"
#include "cli/common/records.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/text.hpp"
#include "cli/oauth/oauth.hpp"

namespace cli::oauth {

namespace {

constexpr int kVerifierRandomBytes = 64;
constexpr int kStateRandomBytes = 24;
constexpr int kVerifierMaxLength = 128;

// URL-safe Base64 without "=" padding.
nb::str unpadded_base64(nb::handle raw) {
    nb::object encoded = py::import("base64").attr("urlsafe_b64encode")(raw);
    return nb::str(encoded.attr("decode")("ascii").attr("rstrip")("="));
}

nb::object random_bytes(int count) { return py::import("secrets").attr("token_bytes")(count); }

// The login's own record and exception classes, made once at module init and kept
// (cli/common/kept.hpp).
Kept g_login_flow_result;
Kept g_code_verifier_not_ready;

bool is_not_ready_code(nb::handle reply) {
    nb::str code = py::str(py::get(reply, "code"));
    for (nb::handle member : code_verifier_not_ready_codes()) {
        if (py::str(member).equal(code)) return true;
    }
    return false;
}

// The login's clock: monotonic, so a change of the system time neither ends the wait early nor
// stretches it.
double now() { return nb::cast<double>(py::import("time").attr("monotonic")()); }

// The login page address is handed to the browser launcher, another program: an http or https
// address with a host and no control characters. Anything else could open a local file or run a
// script, reach the browser as an option, or split the line that shows the address.
bool is_web_address(nb::handle url) {
    if (text::has_control(url)) return false;
    try {
        nb::object parts = py::import("urllib.parse").attr("urlsplit")(url);
        nb::str scheme = py::lower(parts.attr("scheme"));
        bool web = scheme.equal(nb::str("http")) || scheme.equal(nb::str("https"));
        return web && py::truthy(parts.attr("hostname"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;  // not parseable as an address (an unclosed IPv6 bracket)
    }
}

}  // namespace

void define_login_flow(nb::module_& m) {
    g_login_flow_result.keep(make_record(m, "LoginFlowResult",
                                         "What a finished browser login returns: the tokens and the addresses used.",
                                         {{"tokens"}, {"authorize_url"}, {"redirect_uri"}}));
    g_code_verifier_not_ready.keep(make_exception_class(m, "_CodeVerifierNotReady", PyExc_Exception,
                                                        "The browser authorization has not been completed yet."));
}

nb::str generate_code_verifier() {
    nb::object verifier = unpadded_base64(random_bytes(kVerifierRandomBytes));
    return nb::str(verifier[nb::slice(nb::none(), nb::int_(kVerifierMaxLength), nb::none())]);
}

nb::str generate_code_challenge(nb::handle code_verifier) {
    nb::object digest = py::import("hashlib").attr("sha256")(py::str(code_verifier).attr("encode")("utf-8"));
    return unpadded_base64(digest.attr("digest")());
}

nb::str generate_state() { return unpadded_base64(random_bytes(kStateRandomBytes)); }

nb::str build_authorize_url(nb::handle frontend_base_url, nb::handle client_id, nb::handle redirect_uri,
                            nb::handle state, nb::handle code_challenge, nb::handle scope) {
    nb::str base = nb::str(py::str(frontend_base_url).attr("rstrip")("/"));
    nb::str page = nb::cast<bool>(base.attr("endswith")("/authLogin")) ? base : join_url(base, nb::str("authLogin"));
    nb::list pairs;
    pairs.append(nb::make_tuple("client_id", client_id));
    pairs.append(nb::make_tuple("response_type", "code"));
    pairs.append(nb::make_tuple("redirect_uri", redirect_uri));
    pairs.append(nb::make_tuple("state", state));
    pairs.append(nb::make_tuple("scope", scope));
    pairs.append(nb::make_tuple("code_challenge", code_challenge));
    pairs.append(nb::make_tuple("code_challenge_method", "S256"));
    nb::object query = py::import("urllib.parse").attr("urlencode")(pairs);
    return nb::str(page + nb::str("?") + query);
}

namespace {

// The longest description of a failed check, in characters: it ends a one-line error.
constexpr size_t kFailureMaxChars = 200;

// One line that says why a check failed: the status and address of an error reply (its body may be
// a whole web page), else the error's own text on one line, cut to kFailureMaxChars.
nb::str describe_poll_failure(nb::handle exc, nb::handle poll_url) {
    if (service_failure::kind_of(exc) == service_failure::Kind::Status) {
        return nb::str("the user service answered HTTP {} to {}")
            .format(nb::getattr(exc, "status", nb::none()), poll_url);
    }
    nb::str line = nb::str(nb::str(" ").attr("join")(error_text(exc).attr("split")()));
    if (py::len(line) <= kFailureMaxChars) return line;
    return nb::str(line[nb::slice(nb::none(), nb::int_(kFailureMaxChars - 1), nb::none())] + nb::str("\u2026"));
}

// The checks of one login that did not come to a reply (a reply saying the browser step is not done
// yet is no failure): named in the time-out error, and each new one handed to the caller.
class PollFailures {
public:
    explicit PollFailures(nb::handle on_failure) : on_failure_(on_failure) {}

    void answered() { ++checks_; }
    void failed(nb::str description) {
        ++checks_;
        ++failed_;
        bool is_new = !last_.is_valid() || !last_.equal(description);
        if (is_new && last_.is_valid()) alike_ = false;
        last_ = std::move(description);
        if (is_new && on_failure_.is_valid() && !on_failure_.is_none()) on_failure_(last_);
    }
    // " (every check failed: ...)" or " (2 of 9 checks failed, the last: ...)"; "" when none failed.
    nb::str cause() const {
        if (!last_.is_valid()) return nb::str("");
        if (failed_ == checks_ && alike_) return nb::str(" (every check failed: {})").format(last_);
        return nb::str(" ({} of {} checks failed, the last: {})").format(failed_, checks_, last_);
    }

private:
    nb::handle on_failure_;
    nb::object last_;
    bool alike_ = true;
    long checks_ = 0;
    long failed_ = 0;
};

// One poll, its request bounded by `timeout_seconds`.
nb::object poll_once(nb::handle oauth_base_url, nb::handle client_id, nb::handle code_verifier, nb::handle on_response,
                     nb::handle timeout_seconds) {
    nb::dict body;
    body["codeVerifier"] = code_verifier;
    nb::object reply = post_json(join_url(oauth_base_url, nb::str("web/oauth/getTokenByCodeVerifier.do")), body,
                                 timeout_seconds, nb::none());
    if (on_response.is_valid() && !on_response.is_none()) on_response(reply);
    if (is_not_ready_code(reply)) raise(g_code_verifier_not_ready.get(), py::utf8(extract_error_message(reply)));
    return tokens_from_reply(extract_token_data(reply), oauth_base_url, client_id);
}

}  // namespace

nb::object get_token_by_code_verifier(nb::handle oauth_base_url, nb::handle client_id, nb::handle code_verifier,
                                      nb::handle on_response) {
    return poll_once(oauth_base_url, client_id, code_verifier, on_response, default_timeout());
}

nb::object run_login_flow(nb::handle oauth_base_url, nb::handle client_id, nb::handle frontend_base_url,
                          nb::handle timeout_seconds, nb::handle open_browser, nb::handle on_authorize_url,
                          nb::handle on_poll_response, nb::handle on_poll_failure) {
    nb::object timeout = py::import("builtins").attr("int")(timeout_seconds);
    nb::str verifier = generate_code_verifier();
    nb::str challenge = generate_code_challenge(verifier);
    nb::str state = generate_state();
    nb::str redirect_uri = join_url(oauth_base_url, nb::str("web/oauth/callback.do"));
    nb::str frontend = resolve_frontend_base_url(frontend_base_url);
    if (!is_web_address(frontend)) {
        raise(PyExc_RuntimeError,
              py::utf8(nb::str("{} is not a web address (http or https, with a host, without control characters): {}")
                           .format(nb::str(frontend_setting_name(frontend_base_url)), py::repr(frontend))));
    }
    // Both are checked before the address is shown or a browser opened: the browser would look
    // up the login page, then the user service it sends the browser back to.
    placeholder_address::require_configured(oauth_base_url, placeholder_address::Service::UserService);
    placeholder_address::require_configured(frontend, placeholder_address::Service::LoginPage);
    nb::str authorize_url =
        build_authorize_url(frontend, client_id, redirect_uri, state, challenge, nb::str(kDefaultScope));

    if (on_authorize_url.is_valid() && !on_authorize_url.is_none()) on_authorize_url(authorize_url);
    // The host's browser launcher runs the browser without a shell; whether one opened is not
    // examined, since the address was shown to the user.
    if (py::truthy(open_browser)) py::import("webbrowser").attr("open")(authorize_url);

    // The whole wait is held to the time-out: each poll gets what is left of it (at most the request
    // time-out), and so does each pause between polls.
    nb::handle clock = py::import("time");
    const double deadline = now() + nb::cast<double>(timeout);
    nb::str poll_url = join_url(oauth_base_url, nb::str("web/oauth/getTokenByCodeVerifier.do"));
    PollFailures failures(on_poll_failure);
    nb::object tokens;
    for (;;) {
        double remaining = deadline - now();
        if (remaining <= 0) {
            raise(PyExc_RuntimeError,
                  py::utf8(nb::str("Login timed out after {}s waiting for browser authorization{}. Please try again.")
                               .format(timeout, failures.cause())));
        }
        nb::object failure;
        const bool cut_by_deadline = remaining < kHttpTimeoutSeconds;
        try {
            tokens = poll_once(oauth_base_url, client_id, verifier, on_poll_response,
                               nb::float_(std::min(remaining, static_cast<double>(kHttpTimeoutSeconds))));
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;  // Ctrl+C ends the login at once
            failure = nb::borrow(e.value());
        }
        if (!failure.is_valid()) break;
        if (nb::isinstance(failure, g_code_verifier_not_ready.get())) {
            failures.answered();
        } else if (!(cut_by_deadline && service_failure::kind_of(failure) == service_failure::Kind::TimedOut)) {
            // (A check that ran out of the login's own time says nothing of the service.)
            failures.failed(describe_poll_failure(failure, poll_url));
        }
        double interval =
            nb::cast<double>(py::import("builtins").attr("float")(seams::login_poll_interval_seconds.get()));
        remaining = deadline - now();
        if (remaining <= 0) continue;
        run_pending_signal_handlers();  // one that came outside a pause ends the login here, not after it
        clock.attr("sleep")(std::min(remaining, interval));
    }
    if (!py::truthy(tokens.attr("access_token")))
        raise(PyExc_RuntimeError, "Token endpoint returned empty access token");
    save_tokens(tokens);
    return g_login_flow_result.get()(tokens, authorize_url, redirect_uri);
}

}  // namespace cli::oauth
