// Start-up and connect failures as one record (category, summary, hint, detail), worded from the
// failure's kind and status (cli/common/service_failure.hpp), never from its text; the one forced
// token refresh, a renewal as the login renewal rule answers it (login_renewal.hpp), and the upload
// tried once more after one when the file service's status refused the login or its words asked for
// a new one (the auth marker test, which the receive loop also asks a close reason with). The network
// marker test is bound for callers of the module: no path uses it.
#include <optional>

#include "cli/common/console_io.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"
#include "cli/common/records.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"
#include "cli/helm_desk/front/process_end.hpp"

namespace cli::helm_desk {

namespace {

// The module's classes for start-up errors, made once at module init and kept (cli/common/kept.hpp).
Kept g_error_info_type;
Kept g_invocation_error_type;

// Lower-cased substrings that mark a failure as an unreachable service, tried in this order (the last
// three are Windows socket error numbers); those of a rejected token are service_failure::kLoginMarkers.
constexpr const char* kNetworkMarkers[] = {"timed out",
                                           "timeout",
                                           "connection refused",
                                           "connection reset",
                                           "connection closed",
                                           "network is unreachable",
                                           "temporary failure in name resolution",
                                           "name or service not known",
                                           "getaddrinfo",
                                           "server rejected websocket connection",
                                           "ssl",
                                           "handshake",
                                           "proxy",
                                           "10060",
                                           "10061",
                                           "11001"};

// How the user sets each service's address, by the `service` key of UnconfiguredAddressError.
struct AddressSetting {
    const char* service;
    const char* how;
};
constexpr AddressSetting kAddressSettings[] = {
    {"agent", "pass --url or set HELM_DESK_URL"},
    {"user_service", "set ORVELO_OAUTH_BASE_URL or USER_API_ROOT"},
    {"login_page", "set ORVELO_FRONTEND"},
    {"file_service", "pass --file-api-url or set HELM_DESK_FILE_API_URL"},
};

void cli_invocation_error_init(nb::handle self, nb::handle category, nb::handle summary, nb::handle hint,
                               nb::handle detail) {
    nb::handle(PyExc_RuntimeError).attr("__init__")(self, summary);
    self.attr("category") = category;
    self.attr("summary") = summary;
    self.attr("hint") = hint;
    self.attr("detail") = detail;
}

nb::object error_info(const char* category, const char* summary, const char* hint, nb::handle detail) {
    return g_error_info_type.get()(nb::str(category), nb::str(summary), nb::str(hint), detail);
}

nb::object auth_error_info(nb::handle detail) {
    return error_info("auth", "Authentication failed.", "Refresh the user token and retry.", detail);
}

// What an upload's failure asks of the login: the file service refused it by its status (401), or its
// words in a reply whose status can mean a refusal (a 403), all of its body and not only the part a
// failure line quotes, asked for a new one. The second upload's outcome stands, so a wrong reading
// costs one renewal and one more upload, and a 403 over the file itself ("Unauthorized file type") is
// worth that.
std::optional<AskedBy> upload_asks_for_new_login(nb::handle failure) {
    switch (service_failure::login_answer(failure, service_failure::kFileServiceRefusal)) {
        case service_failure::LoginAnswer::kRefused: return AskedBy::kStatus;
        case service_failure::LoginAnswer::kWordsAsk: return AskedBy::kWords;
        case service_failure::LoginAnswer::kNothing: break;
    }
    return std::nullopt;
}

nb::object network_error_info(nb::handle detail) {
    return error_info("network", "Failed to reach the websocket endpoint.",
                      "Check --url or HELM_DESK_URL and confirm the remote service is reachable.", detail);
}

}  // namespace

void define_error_types(nb::module_& m) {
    placeholder_address::define_error(m);
    service_failure::define_error(m);
    g_error_info_type.keep(make_record(m, "CliErrorInfo", "User-facing error summary for startup and connect failures.",
                                       {{"category"}, {"summary"}, {"hint"}, {"detail", nb::none()}}, /*frozen=*/true));

    nb::handle invocation_error = g_invocation_error_type.keep(
        make_exception_class(m, "CliInvocationError", PyExc_RuntimeError,
                             "Raised when the CLI invocation contract is invalid before connect."));
    invocation_error.attr("__init__") = nb::cpp_function(&cli_invocation_error_init, nb::is_method(), nb::kw_only(),
                                                         nb::arg("category"), nb::arg("summary"), nb::arg("hint"),
                                                         nb::arg("detail") = nb::none());
}

bool is_cli_invocation_error(nb::handle value) { return nb::isinstance(value, g_invocation_error_type.get()); }

void raise_invocation_error(const char* category, nb::handle summary, nb::handle hint, nb::handle detail,
                            nb::handle cause) {
    nb::object error = g_invocation_error_type.get()(
        nb::arg("category") = nb::str(category), nb::arg("summary") = summary, nb::arg("hint") = hint,
        nb::arg("detail") = detail.is_valid() ? nb::borrow(detail) : nb::none());
    if (cause.is_valid()) raise_from(error, cause);
    raise_instance(error);
}

// str(detail): any value can be tested.
bool looks_like_auth_error(nb::handle detail) {
    return service_failure::carries_marker(detail, service_failure::kLoginMarkers);
}

bool looks_like_network_error(nb::handle detail) { return service_failure::carries_marker(detail, kNetworkMarkers); }

nb::object classify_cli_error(nb::handle exc, bool during_connect) {
    if (is_cli_invocation_error(exc)) {
        return g_error_info_type.get()(exc.attr("category"), exc.attr("summary"), exc.attr("hint"), exc.attr("detail"));
    }
    nb::str detail = error_text(exc);
    if (service_failure::is_refusal(exc, service_failure::kAgentRefusal)) return auth_error_info(detail);
    using service_failure::Kind;
    Kind kind = service_failure::kind_of(exc);
    if (during_connect || kind == Kind::Unreachable || kind == Kind::TimedOut) return network_error_info(detail);
    return error_info("config", "CLI invocation failed.", "Check the CLI arguments and retry.", detail);
}

nb::object classify_connection_loss(nb::handle detail, bool token_refused) {
    return token_refused ? auth_error_info(detail) : network_error_info(detail);
}

nb::str failure_text(nb::handle exc) {
    if (placeholder_address::is_unconfigured(exc)) {
        nb::object service = nb::getattr(exc, "service", nb::none());
        for (const AddressSetting& setting : kAddressSettings) {
            if (service.equal(nb::str(setting.service))) {
                nb::object place = dotenv_place();
                nb::str where = place.is_none() ? nb::str("in the environment")
                                                : nb::str("in the environment or in {}").format(place);
                return nb::str("{}: {} {}").format(error_text(exc), nb::str(setting.how), where);
            }
        }
    }
    return error_text(exc);
}

void show_failure_line(nb::handle prefix, nb::handle exc) {
    if (placeholder_address::is_unconfigured(exc)) {
        console_io::warn(failure_text(exc));
        return;
    }
    console_io::write_err(py::utf8(prefix) + py::utf8(text::strip_control(error_text(exc))) + "\n");
}

nb::object try_refresh_token(nb::handle cfg) {
    nb::object base = py::get(cfg, "oauth_base_url", nb::str(""));
    nb::object client = py::get(cfg, "oauth_client_id", nb::str(""));
    if (!py::truthy(base) || !py::truthy(client)) return nb::none();
    LoopHeldStep blocking;  // may wait for another run's refresh, then for the service
    return siblings::force_refresh_token(base, client);
}

nb::object user_service_named(nb::handle oauth_base_url, nb::handle token) {
    try {
        LoopHeldStep blocking;  // the user service
        nb::object named = siblings::fetch_user_id_from_token(oauth_base_url, token);
        return py::truthy(named) ? named : nb::none();
    } catch (nb::python_error& e) {
        if (!e.matches(siblings::invalid_token_error.get())) throw;
        return nb::none();
    }
}

bool user_service_names(nb::handle oauth_base_url, nb::handle token, nb::handle user_id) {
    if (!py::truthy(user_id)) return false;
    return user_service_named(oauth_base_url, token).equal(user_id);
}

nb::object renewed_login(nb::handle cfg, LoginRenewal& renewal, AskedBy by) {
    return renew_as_answered(
        renewal, by, py::get(cfg, "user_id"), [&] { return try_refresh_token(cfg); },
        [&](nb::handle token) {
            return user_service_names(py::get(cfg, "oauth_base_url", nb::str("")), token, py::get(cfg, "user_id"));
        });
}

RunLogin run_login_of(nb::handle cfg) {
    return run_login_of(py::get(cfg, "token"), py::get(cfg, "oauth_base_url", nb::str("")),
                        py::get(cfg, "oauth_client_id", nb::str("")));
}

Task<nb::object> upload_with_login_renewal(nb::object cfg, nb::object client, nb::object thread_id,
                                           nb::object attachments, bool debug, LoginRenewal& renewal) {
    // The user id is unknown when the user service could not name the token's owner; the file service
    // then gets an empty id (no x-user-id header) rather than a refused call.
    nb::object user_id = py::get(cfg, "user_id");
    if (user_id.is_none()) user_id = nb::str("");
    auto upload = [&](nb::handle token) {
        return siblings::upload_attachments(nb::arg("base_url") = py::get(cfg, "file_api_url"),
                                            nb::arg("user_id") = user_id, nb::arg("thread_id") = thread_id,
                                            nb::arg("attachments") = attachments, nb::arg("token") = token,
                                            nb::arg("debug") = debug);
    };
    nb::object first_error;
    std::optional<AskedBy> asked;
    try {
        nb::object entries = co_await py_await(upload(py::get(cfg, "token")));
        co_return entries;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        asked = upload_asks_for_new_login(e.value());
        if (!asked) throw;
        first_error = nb::borrow(e.value());
    }
    nb::object token = renewed_login(cfg, renewal, *asked);
    if (token.is_none()) raise_instance(first_error);
    first_error.reset();
    cfg["token"] = token;
    client.attr("config").attr("user_token") = token;
    nb::object entries = co_await py_await(upload(token));
    co_return entries;
}

Task<nb::object> upload_attachments_with_auth_retry(nb::object cfg, nb::object client, nb::object thread_id,
                                                    nb::object attachments, bool debug) {
    // Outside a session: the rule starts from whose login the settings' token is.
    LoginRenewal renewal(run_login_of(cfg));
    nb::object entries = co_await upload_with_login_renewal(std::move(cfg), std::move(client), std::move(thread_id),
                                                            std::move(attachments), debug, renewal);
    co_return entries;
}

}  // namespace cli::helm_desk
