// The input loop of the interactive run and the attachment upload before a query.
#include <memory>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/driver/text.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/driver/commands.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/ui/plain_line_reader.hpp"
#include "cli/helm_desk/ui/prompt_line.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

namespace {

CommandContext command_context(DriverState& s) {
    return CommandContext{s.console,
                          s.renderer,
                          s.client,
                          s.thread_shelf,
                          s.cfg,
                          s.hide_session_details,
                          s.show_shell_banner,
                          s.pending_attachments,
                          s.stop_event,
                          s.debug,
                          s.begin_reconnect_callable(),
                          !s.use_prompt_shell};
}

enum class ReadOutcome { Line, Again, Stop };

// Awaits `step`; after a double Ctrl+C it does not come back (neither result nor error), so the
// upload's lines never follow the exit notice.
template <typename T>
Task<T> unless_exit_after(StatePtr s, Task<T> step) {
    std::exception_ptr failure;
    T result{};
    try {
        result = co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await unless_exit_scheduled(s);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

Task<nb::object> await_object(nb::object awaitable) { co_return co_await py_await(std::move(awaitable)); }
}  // namespace

Task<nb::object> build_query_attachments(StatePtr s) {
    if (!py::truthy(s->pending_attachments)) co_return nb::list();
    nb::object thread_id = co_await unless_exit_after(
        s, await_object(s->client.attr("wait_for_thread_id")("timeout_seconds"_a = 10.0)));
    text::print_markup(s->console, join_text({nb::str("[dim]uploading "), nb::int_(py::len(s->pending_attachments)),
                                   nb::str(" attachment(s) via "), text::escape_markup(s->cfg["file_api_url"]),
                                   nb::str("[/dim]")}));
    nb::object uploaded = co_await unless_exit_after(
        s, upload_attachments_with_auth_retry(s->cfg, s->client, thread_id, s->pending_attachments, s->debug));
    text::print_markup(s->console,
        join_text({nb::str("[green]uploaded "), nb::int_(py::len(uploaded)), nb::str(" attachment(s)[/green]")}));
    co_return uploaded;
}

Task<void> input_loop(StatePtr s) {
    nb::handle builtins = py::import("builtins");
    while (!event_is_set(s->stop_event)) {
        if (!s->shell_input.is_none() && !event_is_set(s->prompt_ready_event))
            co_await wait_event_or_stop(s->prompt_ready_event, s->stop_event);
        if (event_is_set(s->stop_event)) co_return;
        s->renderer.attr("_stop_thinking_status")();

        nb::object raw;
        ReadOutcome outcome = ReadOutcome::Line;
        try {
            if (!s->shell_input.is_none()) {
                nb::object state = new_interactive_prompt_state(s->cfg["language"], s->client.attr("thread_id"),
                                                                nb::int_(py::len(s->pending_attachments)),
                                                                s->hide_session_details);
                raw = co_await py_await(s->shell_input.attr("read_line")("state"_a = state));
            } else {
                raw = co_await helm_desk::read_plain_line();
            }
        } catch (nb::python_error& e) {
            if (e.matches(builtins.attr("EOFError")))
                outcome = ReadOutcome::Stop;
            else if (e.matches(PyExc_KeyboardInterrupt))
                outcome = ReadOutcome::Again;
            else
                throw;
        }
        // A line that arrives once the session is stopping (a double Ctrl+C while the reader waited)
        // is not acted on.
        if (outcome == ReadOutcome::Line && event_is_set(s->stop_event)) co_return;
        if (outcome == ReadOutcome::Stop) {
            s->stop_event.attr("set")();
            co_return;
        }
        if (outcome == ReadOutcome::Again) {
            s->handle_sigint();
            continue;
        }
        nb::str line = py::strip(raw);
        raw.reset();
        if (py::len(line) == 0) continue;

        // A command that fails (a reconnect that fails, a send on a lost connection, a picker
        // error) costs one red line; the shell goes on.
        bool handled = true;
        InterruptOrFailure command;
        // "/new" and "/resume" hold the prompt for the history of the connection they open; when
        // that connection never comes, nothing would release it and the shell would stop reading.
        auto command_held_prompt = std::make_shared<bool>(false);
        CommandContext context = command_context(*s);
        context.before_reconnect = nb::cpp_function(
            [prepare = context.before_reconnect, command_held_prompt](nb::object expect_history) {
                *command_held_prompt = true;
                prepare("expect_history"_a = expect_history);
            },
            nb::kw_only(), nb::arg("expect_history").none());
        try {
            handled = co_await handle_interactive_command(line, std::move(context));
        } catch (nb::python_error& e) {
            // Ctrl+C at the numbered session list ends the command like a press at the prompt.
            command.take(e);
        }
        if (command.interrupted) {
            s->handle_sigint();
            continue;
        }
        if (command.failure) {
            if (*command_held_prompt) s->release_prompt_after_replay();
            text::print_markup(s->console, join_text({nb::str("[red]command failed:[/red] "),
                                           text::markup_safe(error_text(*command.failure))}));
            command.failure.reset();
            continue;
        }
        if (handled) {
            // "/new" or "/resume" opened a connection of its own.
            if (*command_held_prompt) s->watch_opened_connection();
            continue;
        }

        // A line typed while the connection is being re-established (or history replayed) is sent
        // only once the session is back.
        co_await wait_event_or_stop(s->prompt_ready_event, s->stop_event);
        if (event_is_set(s->stop_event)) co_return;

        s->query_complete_event.attr("clear")();
        nb::object attachments;
        std::optional<nb::python_error> upload_failure;
        try {
            attachments = co_await build_query_attachments(s);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            upload_failure.emplace(std::move(e));
        }
        if (upload_failure) {
            say_upload_failure(s->console, error_text(*upload_failure));
            upload_failure.reset();
            continue;
        }
        // The connection may have been lost while the files went up: the line waits for the
        // reconnect, and the turn it waits for is its own (a reconnect ends the turn in flight).
        co_await wait_event_or_stop(s->prompt_ready_event, s->stop_event);
        if (event_is_set(s->stop_event)) co_return;
        s->query_complete_event.attr("clear")();

        s->renderer.attr("reset_turn_state")();
        nb::object send_failure;
        try {
            co_await py_await(s->client.attr("send_query")(
                line, "attachments"_a = attachments, "scenario"_a = s->cfg["scenario"],
                "config"_a = s->cfg["config_payload"],
                "system_prompt"_a = nb::getattr(s->args, "system_prompt", nb::none()), "language"_a = s->cfg["language"]));
        } catch (nb::python_error& e) {
            // A frame that cannot be built is a fault of its own (the supervisor reports it); any
            // other failure is the connection (say, none left after a failed "/new"): the session
            // ends with the endpoint's error, not with advice about the command line.
            if (!is_ordinary(e) || e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) throw;
            send_failure = nb::borrow(e.value());
        }
        if (send_failure.is_valid()) {
            s->report_error(send_failure, true);
            s->connection_error_reported = true;
            s->stop_event.attr("set")();
            co_return;
        }
        attachments.reset();
        s->turn_in_progress = true;
        s->pending_attachments.attr("clear")();
        co_await wait_for_interactive_turn_completion(s->query_complete_event, s->stop_event);
        s->renderer.attr("_stop_thinking_status")();
    }
}

}  // namespace cli::helm_desk::driver
