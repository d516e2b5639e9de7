// The `login` and `logout` commands: browser login unless a usable saved login exists, and removal
// of the saved credentials.
#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/common/user_files.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

// "  user_id=<id>" when the id is known, else nothing.
nb::object user_id_suffix(nb::handle user_id) {
    if (user_id.is_none() || py::len(py::str(user_id)) == 0) return nb::str("");
    return nb::str("  user_id=") + text::markup_safe(user_id);
}

// Who the token belongs to; InvalidTokenError means the service rejected it.
struct Lookup {
    bool rejected = false;
    nb::object user_id;
};

Lookup look_up_user(nb::handle base_url, nb::handle token) {
    Lookup result;
    try {
        result.user_id = siblings::fetch_user_id_from_token(base_url, token);
    } catch (nb::python_error& e) {
        if (!e.matches(siblings::invalid_token_error.get())) throw;
        result.rejected = true;
    }
    return result;
}

[[noreturn]] void exit_login_failed(nb::handle console, nb::handle why) {
    console.attr("print")(nb::str("[red]Login failed:[/red] ") + text::markup_safe(why));
    raise_instance(nb::handle(PyExc_SystemExit)(1));
}

}  // namespace

nb::object forced_refresh_token(nb::handle oauth_base_url, nb::handle client_id) {
    try {
        return siblings::force_refresh_token(oauth_base_url, client_id);
    } catch (nb::python_error& e) {
        // The credentials file refused the login for its size (here and below; the reader would
        // refuse it too, and the next run would open the browser): the login saved before is kept,
        // and this one has failed.
        if (!user_files::is_too_large(e)) throw;
        exit_login_failed(build_console(false), os_error_words(e));
    }
}

nb::object saved_token(nb::handle oauth_base_url, nb::handle client_id) {
    try {
        return siblings::get_valid_token(oauth_base_url, client_id);
    } catch (nb::python_error& e) {
        if (user_files::is_too_large(e)) exit_login_failed(build_console(false), os_error_words(e));
        // Reading never raises OSError (an unreadable file is no login), so one here comes from saving
        // a refreshed login: the service has spent the old refresh token, and a browser login could
        // not be saved either, so the user must hear of it.
        if (!is_ordinary(e) || e.matches(PyExc_OSError)) throw;
        return nb::none();
    }
}

RunLogin run_login_of(nb::handle token, nb::handle oauth_base_url, nb::handle client_id) {
    if (!py::truthy(token)) return RunLogin::kGiven;
    nb::object saved;
    try {
        saved = siblings::load_saved_tokens();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return RunLogin::kGiven;  // a file that cannot be read as a login holds none
    }
    const bool holds_it = !saved.is_none() && saved.attr("oauth_base_url").equal(oauth_base_url) &&
                          saved.attr("client_id").equal(client_id) && saved.attr("access_token").equal(token);
    return holds_it ? RunLogin::kSaved : RunLogin::kGiven;
}

nb::object browser_login_or_exit(nb::handle console, nb::handle oauth_base_url, nb::handle client_id,
                                 nb::handle on_authorize_url, nb::handle on_poll_response, nb::handle on_poll_failure) {
    try {
        nb::dict options;
        options["oauth_base_url"] = oauth_base_url;
        options["client_id"] = client_id;
        options["on_authorize_url"] = on_authorize_url;
        options["on_poll_response"] = on_poll_response;
        if (on_poll_failure.is_valid() && !on_poll_failure.is_none()) options["on_poll_failure"] = on_poll_failure;
        return siblings::run_login_flow.get()(**options);
    } catch (nb::python_error& e) {
        if (user_files::is_too_large(e)) exit_login_failed(console, os_error_words(e));
        if (!e.matches(PyExc_RuntimeError)) throw;
        exit_login_failed(console, error_text(e));
    }
}

void handle_login_command(bool debug) {
    load_dotenv_beside_package(debug);
    nb::object base_url = siblings::resolve_oauth_base_url();
    nb::object client_id = siblings::resolve_oauth_client_id();
    nb::object console = build_console(false);

    nb::object token = saved_token(base_url, client_id);
    if (py::truthy(token)) {
        Lookup who = look_up_user(base_url, token);
        if (who.rejected) {
            nb::object refreshed = forced_refresh_token(base_url, client_id);
            if (py::truthy(refreshed))
                who = look_up_user(base_url, refreshed);
            else
                who.rejected = true;
        }
        if (!who.rejected) {
            console.attr("print")(nb::str("[green]Already logged in.[/green]") + user_id_suffix(who.user_id));
            return;
        }
    }

    auto on_authorize_url = [console](nb::handle url) {
        console.attr("print")("[bold]Opening browser for login\u2026[/bold]");
        console.attr("print")(nb::str("If the browser did not open, copy this URL:\n[link]") + text::markup_safe(url) +
                              nb::str("[/link]"));
    };
    auto on_poll_response = [console](nb::handle payload) {
        nb::str shown = json::dumps(masked_for_display(payload), json::Style::Unicode);
        console.attr("print")(nb::str("[dim]poll response: ") + text::markup_safe(shown) + nb::str("[/dim]"));
    };
    // A check that failed has no reply to show: its cause is shown once, when it first comes.
    auto on_poll_failure = [console](nb::handle why) {
        console.attr("print")(nb::str("[dim]poll failed: ") + text::markup_safe(why) + nb::str("[/dim]"));
    };
    nb::object poll_callback =
        debug ? nb::object(nb::cpp_function(on_poll_response, nb::name("_on_poll_response"), nb::arg("payload")))
              : nb::none();
    nb::object failure_callback =
        debug ? nb::object(nb::cpp_function(on_poll_failure, nb::name("_on_poll_failure"), nb::arg("why")))
              : nb::none();
    nb::object result = browser_login_or_exit(
        console, base_url, client_id, nb::cpp_function(on_authorize_url, nb::name("_on_authorize_url"), nb::arg("url")),
        poll_callback, failure_callback);
    nb::object user_id;
    try {
        user_id = siblings::fetch_user_id_from_token(base_url, result.attr("tokens").attr("access_token"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        user_id = nb::none();
    }
    console.attr("print")(nb::str("[green]Login successful![/green]") + user_id_suffix(user_id));
}

void handle_logout_command() {
    nb::object console = build_console(false);
    bool removed = py::truthy(siblings::clear_saved_tokens());
    if (removed) {
        console.attr("print")("[green]Logged out successfully.[/green] Saved tokens have been removed.");
    } else {
        console.attr("print")("[dim]No saved tokens found \u2014 already logged out.[/dim]");
    }
}

}  // namespace cli::helm_desk
