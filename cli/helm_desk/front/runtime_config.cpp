// Runtime configuration of a run: endpoint, token, user, language, thread, scenario, query
// configuration, upgrade server and OAuth settings, from flags, environment (after `.env`), saved
// credentials, a configured token and, last, a browser login.
#include "cli/common/console_io.hpp"
#include "cli/common/env.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

constexpr const char* kTokenInvalidSummary = "The provided token is invalid or expired.";
constexpr const char* kTokenInvalidHint =
    "Token refresh failed. Run `orvelo login` and complete browser authorization.";

// Flag, else environment variable, both cleaned; None when neither is set.
nb::object flag_or_env(nb::handle args, const char* field, const char* variable) {
    nb::object value = clean_optional_str(args.attr(field));
    if (value.is_none()) value = clean_optional_str(env::get(variable));
    return value;
}

// Flag, else environment variable, else fallback; used unchanged (only an empty value is absent).
nb::object raw_flag_or_env(nb::handle args, const char* field, const char* variable, nb::handle fallback) {
    nb::object value = args.attr(field);
    if (!py::truthy(value)) value = env::get(variable);
    if (!py::truthy(value)) value = nb::borrow(fallback);
    return value;
}

bool is_invalid_token_error(const nb::python_error& e) { return e.matches(siblings::invalid_token_error.get()); }

struct Identity {
    nb::object token;
    nb::object user_id;
    nb::object payload;  // None until something is added
    LoginRenewal* renewal = nullptr;
};

nb::dict ensure_payload(Identity& id) {
    if (id.payload.is_none()) id.payload = nb::dict();
    return nb::borrow<nb::dict>(id.payload);
}

[[noreturn]] void raise_refresh_failed(nb::handle rejection) {
    raise_invocation_error("auth", nb::str(kTokenInvalidSummary), nb::str(kTokenInvalidHint), error_text(rejection),
                           rejection);
}

// Why the run has no login to use, as the browser login's first line says it: the saved login
// for these settings, when there is one, could not be used (it expired with nothing to renew it, or
// its renewal failed; the refresh says nothing more), else there is none.
const char* why_no_saved_login(nb::handle base_url, nb::handle client_id) {
    nb::object saved;
    try {
        saved = siblings::load_saved_tokens();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return "The saved credentials cannot be read";
    }
    if (saved.is_none() || !saved.attr("oauth_base_url").equal(base_url) || !saved.attr("client_id").equal(client_id))
        return "No saved credentials";
    if (!py::truthy(saved.attr("refresh_token"))) return "The saved login has expired";
    return "The saved login could not be renewed";
}

// Under --debug, why a check of the browser login failed (each new cause once).
void say_poll_failure(nb::handle why) {
    console_io::print_line(nb::str("debug: login check failed: ") + text::strip_control(why));
}

void browser_login(Identity& id, nb::handle base_url, nb::handle client_id, bool debug) {
    nb::object login_console = build_console(false);
    nb::str first_line = nb::str("[bold]{} \u2014 opening browser for login\u2026[/bold]")
                             .format(nb::str(why_no_saved_login(base_url, client_id)));
    auto on_authorize_url = [login_console, first_line](nb::handle url) {
        login_console.attr("print")(first_line);
        login_console.attr("print")(nb::str("If the browser did not open, copy this URL:\n[link]") +
                                    text::markup_safe(url) + nb::str("[/link]"));
    };
    nb::object result = browser_login_or_exit(
        login_console, base_url, client_id,
        nb::cpp_function(on_authorize_url, nb::name("_on_auto_login_url"), nb::arg("url")), nb::none(),
        debug ? nb::object(nb::cpp_function(&say_poll_failure, nb::name("_on_poll_failure"), nb::arg("why")))
              : nb::object());
    id.token = result.attr("tokens").attr("access_token");
    login_console.attr("print")("[green]Login successful![/green]");
}

// Whether a lookup's rejection decides, as it carries its answer (cli/oauth/lookups.cpp): a status
// and the token check's failure code decide; the account's failure-code words only ask.
bool decides(nb::handle rejection) {
    return service_failure::carried_login_answer(rejection) == service_failure::LoginAnswer::kRefused;
}

// One user-service lookup with the run's token. A rejection (InvalidTokenError) asks the login
// renewal rule (login_renewal.hpp), and a renewal it answers is one forced refresh of the saved
// credentials and one more lookup with the new token, which becomes the run's token and the
// payload's "user_token"; a stand-in is used only when `names_the_user` says the new token is the
// run's user's. A rejection that decides, with no new token or with a second rejection that decides,
// fails the start-up (the first rejection that decides as detail and cause); one that only asks gives
// None, and the run goes on without the value: the agent's handshake then decides whether the login
// holds.
template <typename Lookup, typename NamesTheUser>
nb::object lookup_with_one_refresh(Identity& id, nb::handle base_url, nb::handle client_id, Lookup lookup,
                                   NamesTheUser names_the_user) {
    nb::object rejection;
    try {
        return lookup(id.token);
    } catch (nb::python_error& e) {
        if (!is_invalid_token_error(e)) throw;
        rejection = nb::borrow(e.value());
    }
    nb::object refreshed = renew_as_answered(
        *id.renewal, decides(rejection) ? AskedBy::kStatus : AskedBy::kWords, id.user_id,
        [&] { return forced_refresh_token(base_url, client_id); }, names_the_user);
    if (refreshed.is_none()) {
        if (decides(rejection)) raise_refresh_failed(rejection);
        return nb::none();
    }
    id.token = refreshed;
    ensure_payload(id)["user_token"] = refreshed;
    try {
        return lookup(refreshed);
    } catch (nb::python_error& e) {
        if (!is_invalid_token_error(e)) throw;
        if (!decides(e.value())) return nb::none();
        raise_refresh_failed(decides(rejection) ? rejection : nb::borrow(e.value()));
    }
}

// Under --debug, why the user service named no user: the run goes on without a user id.
void say_lookup_failure(nb::handle failure) {
    console_io::print_line(nb::str("debug: no user id from the user service: ") +
                           text::strip_control(error_text(failure)));
}

// A token that names `resolved` must be a given user id's.
void require_given_user(const Identity& id, nb::handle resolved) {
    if (id.user_id.is_none() || id.user_id.equal(resolved)) return;
    raise_invocation_error("auth", nb::str("Provided user_id does not match the token."),
                           nb::str("Token identifies user '") + py::str(resolved) +
                               nb::str("'. Remove --user-id or pass the correct value."));
}

// Who the token belongs to: it must match a given user id, and fills in a missing one.
void check_token(Identity& id, nb::handle base_url, nb::handle client_id, bool debug) {
    nb::object fetch = siblings::fetch_user_id_from_token.get();
    // The saved login stands in for a refused given token only as the run's user's: a given user id
    // says whose run it is (a refused token names no one; without one the saved login is not
    // renewed), and the user service must name the renewed login as that user's, another user being
    // the mismatch. A check that names no one (a failure other than a rejection) leaves the given
    // token's refusal standing.
    auto names_the_run_s_user = [&](nb::handle token) {
        nb::object named = user_service_named(base_url, token);
        if (named.is_none()) return false;
        require_given_user(id, named);
        return true;
    };
    nb::object resolved = lookup_with_one_refresh(
        id, base_url, client_id,
        [&](nb::handle token) {
            if (!debug) return fetch(base_url, token);
            return fetch(base_url, token, nb::arg("on_failure") = nb::cpp_function(&say_lookup_failure));
        },
        names_the_run_s_user);
    if (py::truthy(resolved)) {
        require_given_user(id, resolved);
        id.user_id = resolved;
    }
    ensure_payload(id)["user_token"] = id.token;
}

void look_up_account(Identity& id, nb::handle base_url, nb::handle client_id) {
    nb::object fetch = siblings::fetch_durudodu_account.get();
    // The account is optional: the run goes on without it.
    nb::object account = lookup_with_one_refresh(
        id, base_url, client_id,
        [&](nb::handle token) { return fetch(base_url, id.user_id, nb::arg("user_token") = token); },
        [&](nb::handle token) { return user_service_names(base_url, token, id.user_id); });
    if (py::truthy(account)) ensure_payload(id)["durudodu_account"] = account;
}

}  // namespace

nb::dict load_runtime_defaults(nb::handle args) {
    LoginRenewal renewal;
    return load_runtime_defaults(args, renewal);
}

nb::dict load_runtime_defaults(nb::handle args, LoginRenewal& renewal) {
    load_dotenv_beside_package(py::truthy(nb::getattr(args, "debug", nb::bool_(false))));
    nb::object base_url = siblings::resolve_oauth_base_url();
    nb::object client_id = siblings::resolve_oauth_client_id();

    Identity id;
    id.payload = parse_config_payload(args.attr("config"));

    nb::object url = flag_or_env(args, "url", "HELM_DESK_URL");
    if (url.is_none()) url = siblings::env_default("ws_url");
    id.token = flag_or_env(args, "token", "ORVELO_AUTH_TOKEN");
    nb::object file_api_url =
        raw_flag_or_env(args, "file_api_url", "HELM_DESK_FILE_API_URL", siblings::env_default("file_api_url"));
    id.user_id = flag_or_env(args, "user_id", "HELM_DESK_USER_ID");

    if (!py::truthy(id.token)) id.token = saved_token(base_url, client_id);
    if (!py::truthy(id.token)) {
        id.token = resolve_configured_token(id.payload, base_url, client_id);
    }
    bool debug = py::truthy(nb::getattr(args, "debug", nb::none()));
    if (!py::truthy(id.token) && !py::truthy(id.user_id)) browser_login(id, base_url, client_id, debug);
    renewal = LoginRenewal(run_login_of(id.token, base_url, client_id));
    id.renewal = &renewal;
    if (py::truthy(id.token)) check_token(id, base_url, client_id, debug);
    if (py::truthy(id.user_id)) look_up_account(id, base_url, client_id);

    nb::object language = flag_or_env(args, "language", "HELM_DESK_LANGUAGE");
    nb::object thread_id = clean_optional_str(args.attr("thread_id"));
    bool explicit_thread_id = !thread_id.is_none();
    if (thread_id.is_none() && (py::truthy(id.user_id) || py::truthy(id.token)))
        thread_id = py::str(py::import("uuid").attr("uuid4")());
    nb::object scenario = flag_or_env(args, "scenario", "HELM_DESK_SCENARIO");
    if (scenario.is_none()) scenario = nb::str(kDefaultScenario);
    nb::object wheel_server_url =
        raw_flag_or_env(args, "wheel_server_url", "HELM_DESK_WHEEL_SERVER_URL", nb::str(kDefaultWheelServerUrl));
    nb::object payload = inject_default_thread_source(id.payload);

    nb::dict cfg;
    cfg["url"] = url;
    cfg["token"] = id.token;
    cfg["file_api_url"] = file_api_url;
    cfg["user_id"] = id.user_id;
    cfg["language"] = language;
    cfg["thread_id"] = thread_id;
    cfg["explicit_thread_id"] = explicit_thread_id;
    cfg["scenario"] = scenario;
    cfg["config_payload"] = payload;
    cfg["openclaw_mode"] = config_indicates_openclaw_feishu(payload);
    cfg["wheel_server_url"] = py::str(wheel_server_url).attr("rstrip")("/");
    cfg["oauth_base_url"] = base_url;
    cfg["oauth_client_id"] = client_id;
    return cfg;
}

void validate_runtime_contract(nb::handle cfg) {
    nb::object url = cfg["url"];
    nb::object user_id = cfg["user_id"];
    nb::object token = cfg["token"];
    if (!py::truthy(url)) {
        const char* hint = py::truthy(py::get(cfg, "openclaw_mode"))
                               ? "Set HELM_DESK_URL in the launcher environment. OpenClaw-style calls do not "
                                 "fall back to an endpoint on this machine."
                               : "Pass --url or set HELM_DESK_URL before running the CLI.";
        raise_invocation_error("config", nb::str("Missing websocket endpoint."), nb::str(hint));
    }
    if (!py::truthy(user_id) && !py::truthy(token)) {
        raise_invocation_error("config", nb::str("Missing user identity."),
                               nb::str("Pass --user-id or --token, or run the CLI interactively to trigger "
                                       "browser login."));
    }
    if (!py::truthy(token)) {
        raise_invocation_error("auth", nb::str("Missing auth token."),
                               nb::str("Pass --token, set ORVELO_AUTH_TOKEN, or run the CLI interactively to "
                                       "trigger browser login."));
    }
}

}  // namespace cli::helm_desk
