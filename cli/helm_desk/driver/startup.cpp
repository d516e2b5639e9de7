// `run_cli` start-up: run modes, console and renderer, configuration, upgrade, validation, session
// state, Ctrl+C handler, connect (with one forced token refresh) and the banner.
#include <vector>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/redact.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/driver/banner.hpp"
#include "cli/helm_desk/driver/held_keys.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/driver/text.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/process_end.hpp"
#include "cli/helm_desk/ui/shell_input.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

void exit_request(int status) { raise_instance(nb::borrow(PyExc_SystemExit)(status)); }

void DriverState::report_error(nb::handle exc, bool during_connect) {
    using service_failure::Kind;
    Kind kind = service_failure::kind_of(exc);
    // An unconfigured address is a deployment setting (which address, and how to set it); a local
    // failure (a login or sessions file that cannot be written) is its own cause. Neither is a usage
    // or network fault: both are shown by their own words.
    if (kind == Kind::Unconfigured || kind == Kind::Local) {
        show_failure_line(nb::str("orvelo: "), exc);
        return;
    }
    render_error_info(classify_cli_error(exc, during_connect));
}

void DriverState::render_error_info(nb::handle info) {
    render_failure(info.attr("summary"), info.attr("hint"), info.attr("detail"));
}

void DriverState::render_failure(nb::handle summary, nb::handle hint, nb::handle detail) {
    nb::object shown = nb::borrow(detail);
    if (py::is_str(detail)) {
        // A failure while the configuration is read (the token's lookup) comes before `cfg`: its
        // words were masked where they were made.
        std::vector<nb::object> tokens;
        if (cfg.is_valid() && !cfg.is_none()) tokens.push_back(py::get(cfg, "token"));
        for (nb::handle token : replaced_tokens) tokens.push_back(nb::borrow(token));
        shown = redact::quote(detail, tokens, redact::kLineCharacters);
    }
    renderer.attr("render_invocation_error")("summary"_a = summary, "hint"_a = hint, "detail"_a = shown,
                                             "debug"_a = debug);
}

void DriverState::use_token(nb::handle token) {
    replaced_tokens.append(cfg["token"]);
    cfg["token"] = token;
    client.attr("config").attr("user_token") = token;
}

nb::object DriverState::user_id_text() const { return driver::user_id_text(cfg); }

nb::object DriverState::start_task(Task<void>&& task, const char* coroutine, const char* name) {
    return loop.attr("create_task")(to_coroutine(std::move(task), coroutine), "name"_a = name);
}

namespace {

nb::object new_renderer(DriverState& s, bool plain_output, std::optional<bool> sticky_collection_plan_live) {
    nb::object cls = siblings::stream_renderer.get();
    nb::object profile = resolve_render_profile(plain_output);
    if (!sticky_collection_plan_live)
        return cls("console"_a = s.console, "plain_output"_a = plain_output, "render_profile"_a = profile);
    return cls("console"_a = s.console, "plain_output"_a = plain_output, "render_profile"_a = profile,
               "sticky_collection_plan_live"_a = *sticky_collection_plan_live);
}

// Attachment paths: every --attachment as typed, then the non-empty trimmed --attachments items.
nb::list queued_attachments(nb::handle args) {
    nb::list paths;
    nb::object single = nb::getattr(args, "attachment", nb::none());
    if (!single.is_none())
        for (nb::handle p : single) paths.append(p);
    nb::object many = nb::getattr(args, "attachments", nb::none());
    if (py::is_nonempty_str(many))
        for (nb::handle part : many.attr("split")(",")) {
            nb::str item = py::strip(part);
            if (py::len(item) > 0) paths.append(item);
        }
    nb::list queue;
    nb::object local_attachment = siblings::local_attachment.get();
    for (nb::handle p : paths) queue.append(local_attachment("path"_a = p));
    return queue;
}

void print_debug_line(DriverState& s) {
    nb::object thread_id = s.cfg["thread_id"];
    nb::object language = s.cfg["language"];
    nb::object token = s.cfg["token"];
    nb::object user_id = s.cfg["user_id"];
    nb::object preview = py::truthy(token) ? token[nb::slice(nb::none(), nb::int_(8), nb::none())]
                                           : nb::object(nb::str("<none>"));
    nb::list query;
    if (py::truthy(thread_id)) query.append(join_text({nb::str("thread_id="), thread_id}));
    if (py::truthy(language)) query.append(join_text({nb::str("User_language="), language}));
    query.append(join_text({nb::str("userToken="), preview, nb::str("\u2026")}));
    nb::object base = py::str(s.cfg["url"]).attr("rstrip")("/");
    nb::str line =
        join_text({nb::str("debug: session_id="), thread_id, nb::str("  user_id="), user_id, nb::str("\n  ws_url: "),
                   base, nb::str("/"), user_id, nb::str("?"), nb::str("&").attr("join")(query)});
    // The user id may come from the user service: its text is cleaned like any debug line.
    text::print_markup(s.console, join_text({nb::str("[dim]"), text::markup_safe(line), nb::str("[/dim]")}));
}

// Runs one start-up step; an ordinary error becomes the classified error on screen and exit 1.
template <typename Step>
void step_or_exit(DriverState& s, bool during_connect, Step&& step) {
    nb::object failure;
    try {
        step();
        return;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    s.report_error(failure, during_connect);
    exit_request(1);
}

}  // namespace

// One connect (the client makes its own attempts); the ordinary error it ended with, or None.
static Task<nb::object> connect_once(StatePtr s) {
    nb::object failure = nb::none();
    try {
        co_await py_await(s->client.attr("connect")());
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    co_return failure;
}

// Connect, with one renewal of the login when the agent refused it, as the login renewal rule
// answers; with none, the refusal is the run's failure.
static Task<void> connect(StatePtr s) {
    nb::object failure = co_await connect_once(s);
    if (failure.is_none()) co_return;
    if (service_failure::is_refusal(failure, service_failure::kAgentRefusal)) {
        nb::object new_token;
        // A save error of the refreshed credentials is reported like the connect error.
        step_or_exit(*s, true, [&] { new_token = renewed_login(s->cfg, s->login_renewal, AskedBy::kStatus); });
        if (py::truthy(new_token)) {
            s->use_token(new_token);
            failure = co_await connect_once(s);
            if (failure.is_none()) co_return;
        }
    }
    s->report_error(failure, true);
    exit_request(1);
}

static Task<void> start_up(StatePtr s) {
    DriverState& st = *s;
    nb::handle args = st.args;
    st.debug = py::truthy(nb::getattr(args, "debug", nb::none()));
    st.use_prompt_shell = should_use_prompt_shell(args);
    st.bootstrap_plain_output = should_use_plain_output(args, nb::none());
    st.console = build_console(st.bootstrap_plain_output);
    st.renderer = new_renderer(st, st.bootstrap_plain_output, std::nullopt);

    step_or_exit(st, false, [&] {
        LoopHeldStep blocking;  // the user service, a refresh lock, a browser login
        st.cfg = load_runtime_defaults(args, st.login_renewal);
    });
    nb::object config_payload = st.cfg.attr("get")("config_payload");
    st.non_interactive = should_use_non_interactive(args, config_payload);
    st.plain_output = should_use_plain_output(args, config_payload);
    st.show_shell_banner = should_render_shell_banner(args, st.non_interactive);
    st.idle_finish_seconds = resolve_idle_finish_seconds(args, st.non_interactive);
    if (st.plain_output != st.bootstrap_plain_output) st.console = build_console(st.plain_output);
    st.renderer = new_renderer(st, st.plain_output, st.show_shell_banner ? st.use_prompt_shell : false);

    if (py::truthy(nb::getattr(args, "upgrade", nb::none()))) {
        nb::object failure;
        try {
            LoopHeldStep blocking;  // the installer runs on this thread
            seams::self_upgrade(st.cfg["wheel_server_url"], st.console);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            failure = nb::borrow(e.value());
        }
        if (!failure.is_valid()) exit_request(0);
        st.renderer.attr("render_invocation_error")(
            "summary"_a = "Upgrade failed.",
            "hint"_a = "Check the wheel server URL and network connectivity, then retry.",
            "detail"_a = error_text(failure), "debug"_a = st.debug);
        exit_request(1);
    }

    step_or_exit(st, false, [&] { validate_runtime_contract(st.cfg); });
    st.hide_session_details = should_hide_session_details(args, config_payload);
    nb::list attachments = queued_attachments(args);

    nb::handle asyncio = py::import("asyncio");
    st.stop_event = asyncio.attr("Event")();
    st.query_complete_event = asyncio.attr("Event")();
    st.emitted_session_notices = nb::set();
    st.loop = asyncio.attr("get_running_loop")();
    st.last_activity_ts = nb::cast<double>(st.loop.attr("time")());
    st.pending_attachments = attachments;

    st.thread_shelf = siblings::orvelo_thread_shelf();
    st.workspace_cwd = py::import("os").attr("getcwd")();
    st.workspace_branch = detect_git_branch(st.workspace_cwd);
    st.shell_input = (st.show_shell_banner && st.use_prompt_shell) ? nb::borrow(nb::type<ShellInput>())() : nb::none();

    st.interactive_live_status = py::truthy(seams::stdout_supports_ansi()) &&
                                 py::truthy(seams::stdout_supports_unicode());
    st.base_live_status_enabled = st.show_shell_banner ? st.interactive_live_status : true;
    st.replay_idle_release_task = nb::none();
    st.recv_task = nb::none();
    st.input_task = nb::none();
    st.task_failure = nb::none();
    st.unsent_line = nb::none();
    st.typed_ahead = nb::list();
    st.held_keys = std::make_shared<HeldKeys>();

    // A session resumed on an explicit thread gates the service's history replay whatever the
    // reader: replayed messages stay history and the first query waits for the gate.
    st.prompt_ready_event = asyncio.attr("Event")();
    if (py::truthy(st.cfg["explicit_thread_id"])) {
        st.replay_gate = ReplayGate::kAwaitingBinding;
        st.binding_notice_pending = !st.shell_input.is_none();
    } else {
        st.prompt_ready_event.attr("set")();
    }
    st.renderer.attr("set_live_status_enabled")(st.base_live_status_enabled);

    nb::object link_config = siblings::wire_link_config(
        "base_url"_a = st.cfg["url"], "user_id"_a = st.cfg["user_id"], "user_token"_a = st.cfg["token"],
        "thread_id"_a = st.cfg["thread_id"], "explicit_thread_id"_a = st.cfg["explicit_thread_id"],
        "user_language"_a = st.cfg["language"], "debug"_a = st.debug);
    st.client = siblings::agent_ws_v3_client(link_config);
    st.reconnect_budget = ReconnectBudget(nb::cast<long long>(link_config.attr("reconnect_attempts")),
                                          nb::cast<double>(link_config.attr("reconnect_backoff_seconds")));

    st.install_sigint_handler();
    st.install_continue_handler();
    if (st.debug) print_debug_line(st);
    co_await connect(s);
    if (event_is_set(st.prompt_ready_event)) st.reconnect_budget.ready(loop_time());
    st.watch_opened_connection();

    nb::object thread_id = st.client.attr("thread_id");
    if (py::truthy(thread_id)) st.renderer.attr("set_artifact_thread_hint")(thread_id);
    render_shell_banner(st.renderer, st.show_shell_banner, st.cfg["url"], st.user_id_text(), thread_id,
                        st.cfg["language"], st.hide_session_details);
}

Task<void> run_cli(nb::object args) {
    auto s = std::make_shared<DriverState>();
    s->args = std::move(args);
    std::exception_ptr failure;
    try {
        co_await start_up(s);
        co_await run_session(s);
    } catch (...) {
        failure = std::current_exception();
    }
    if (s->loop.is_valid()) {
        s->remove_sigint_handler();
        s->remove_continue_handler();
    }
    // Drop the task handles (their frames hold the state) so nothing outlives the run.
    s->recv_task = nb::none();
    s->input_task = nb::none();
    s->replay_idle_release_task = nb::none();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace cli::helm_desk::driver
