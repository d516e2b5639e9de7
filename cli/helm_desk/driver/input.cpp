// The input loop of the interactive run and the attachment upload before a query.
#include <cstdint>
#include <memory>
#include <optional>

#include "cli/common/errors.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/common/undo_guard.hpp"
#include "cli/helm_desk/driver/commands.hpp"
#include "cli/helm_desk/driver/held_input.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/driver/text.hpp"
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

// Waits until the gate is open (the prompt-shell line may be shown, a line may go out) or the
// session stops; true while the session goes on. Meanwhile a leave typed at the terminal ends the
// session (held_input.hpp).
Task<bool> through_gate(StatePtr s) {
    if (!event_is_set(s->prompt_ready_event)) {
        TerminalWatch watch(*s);
        co_await wait_event_or_stop(s->prompt_ready_event, s->stop_event);
    }
    co_return !event_is_set(s->stop_event);
}

// How a step of the loop ended: with its value, or with an error that the loop handles at that
// step (`handled` tells which; it is handled after the catch handler, where co_await is allowed).
// Any other error ends the loop's task, whose supervisor reports it.
template <typename T>
struct StepOutcome {
    T value{};
    std::optional<nb::python_error> error;
    bool failed_with(nb::handle type) const { return error && error->matches(type); }
};

template <typename T, typename Handled>
Task<StepOutcome<T>> attempt(Task<T> step, Handled handled) {
    StepOutcome<T> outcome;
    try {
        outcome.value = co_await std::move(step);
    } catch (nb::python_error& e) {
        if (!handled(e)) throw;
        outcome.error.emplace(std::move(e));
    }
    co_return outcome;
}

// The end of input, or Ctrl+C at the prompt.
bool ends_the_read(const nb::python_error& e) {
    return e.matches(PyExc_EOFError) || e.matches(PyExc_KeyboardInterrupt);
}

// Ctrl+C during a command (at the numbered session list), or the command failing.
bool ends_the_command(const nb::python_error& e) { return e.matches(PyExc_KeyboardInterrupt) || is_ordinary(e); }

// The next line: from the prompt shell when there is one, else from the plain line reader. The
// prompt line first takes the keys typed before it had the keyboard, and what it leaves unread
// after its line stays held for the next (held_keys.hpp).
Task<nb::object> read_line(StatePtr s) {
    if (s->shell_input.is_none()) co_return co_await helm_desk::read_plain_line();
    hand_held_keys_to_prompt(*s);
    nb::object state = new_interactive_prompt_state(s->cfg["language"], s->client.attr("thread_id"),
                                                    nb::int_(py::len(s->pending_attachments)), s->hide_session_details);
    UndoGuard take_back([&] { take_back_unread_keys(*s); });
    co_return co_await py_await(s->shell_input.attr("read_line")("state"_a = state));
}
}  // namespace

Task<nb::object> build_query_attachments(StatePtr s) {
    if (!py::truthy(s->pending_attachments)) co_return nb::list();
    nb::object thread_id =
        co_await unless_exit_after(s, await_object(s->client.attr("wait_for_thread_id")("timeout_seconds"_a = 10.0)));
    // A file service that is not configured fails here, before the line that says files go to it.
    placeholder_address::require_configured(s->cfg["file_api_url"], placeholder_address::Service::FileService);
    text::print_markup(s->console, join_text({nb::str("[dim]uploading "), nb::int_(py::len(s->pending_attachments)),
                                              nb::str(" attachment(s) via "),
                                              text::escape_markup(s->cfg["file_api_url"]), nb::str("[/dim]")}));
    nb::object uploaded = co_await unless_exit_after(
        s, upload_with_login_renewal(s->cfg, s->client, thread_id, s->pending_attachments, s->debug, s->login_renewal));
    text::print_markup(s->console, join_text({nb::str("[green]uploaded "), nb::int_(py::len(uploaded)),
                                              nb::str(" attachment(s)[/green]")}));
    co_return uploaded;
}

Task<nb::object> send_query(StatePtr s, nb::object text, nb::object attachments) {
    co_return co_await py_await(s->client.attr("send_query")(
        text, "attachments"_a = attachments, "scenario"_a = s->cfg["scenario"], "config"_a = s->cfg["config_payload"],
        "system_prompt"_a = nb::getattr(s->args, "system_prompt", nb::none()), "language"_a = s->cfg["language"]));
}

bool frame_could_not_be_built(nb::handle send_error) {
    return PyErr_GivenExceptionMatches(send_error.ptr(), PyExc_ValueError) ||
           PyErr_GivenExceptionMatches(send_error.ptr(), PyExc_TypeError);
}

bool hit_a_closed_connection(const nb::python_error& send_error) {
    return send_error.matches(py::import("websockets.exceptions").attr("ConnectionClosed"));
}

Task<void> input_loop(StatePtr s) {
    PromptTerminal keyboard(*s);
    while (!event_is_set(s->stop_event)) {
        // The prompt-shell line is shown only through an open gate; the plain reader reads at once,
        // and its line waits for the gate before it goes out.
        if (!s->shell_input.is_none() && !co_await through_gate(s)) co_return;
        // A line typed while the session held is taken as if typed now.
        nb::object typed_ahead = next_typed_ahead(*s);
        nb::str line;
        if (typed_ahead.is_none()) {
            s->renderer.attr("_stop_thinking_status")();
            auto read = co_await attempt(read_line(s), ends_the_read);
            if (read.failed_with(PyExc_EOFError)) {
                s->leave_given = true;
                s->stop_event.attr("set")();
                co_return;
            }
            if (read.error) {
                s->handle_sigint();
                continue;
            }
            // A line that arrives once the session is stopping (a double Ctrl+C while the reader
            // waited) is not acted on: it is one the session gives up.
            if (event_is_set(s->stop_event)) {
                if (is_leave_command(py::strip(read.value)))
                    s->leave_given = true;
                else
                    s->unsent_line = read.value;
                co_return;
            }
            line = refuse_keys_as_text(*s, py::strip(read.value));
        } else {
            line = nb::borrow<nb::str>(typed_ahead);
        }
        typed_ahead.reset();
        if (py::len(line) == 0) continue;
        if (is_leave_command(line)) s->leave_given = true;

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
        auto command = co_await attempt(handle_interactive_command(line, std::move(context)), ends_the_command);
        // A command held as a line never goes out: unless a line typed after it is held, nothing of
        // the user's waits any more.
        if ((command.error || command.value) && py::len(s->typed_ahead) == 0) s->reconnect_budget.line_dropped();
        if (command.failed_with(PyExc_KeyboardInterrupt)) {
            // Ctrl+C at the numbered session list ends the command like a press at the prompt.
            s->handle_sigint();
            continue;
        }
        if (command.error) {
            // A failed command (a reconnect that fails, a send on a lost connection, a picker error)
            // costs one red line; the shell goes on.
            if (*command_held_prompt) s->release_prompt_after_replay();
            text::print_markup(s->console, join_text({nb::str("[red]command failed:[/red] "),
                                                      text::markup_safe(error_text(*command.error))}));
            continue;
        }
        if (command.value) {
            // "/new" or "/resume" opened a connection of its own.
            if (*command_held_prompt) s->watch_opened_connection();
            continue;
        }

        // A line typed while the connection is being re-established (or history replayed) is sent
        // only once the session is back; a session that ends first says it was not sent
        // (lines_left.hpp), as it does for a line whose send failed.
        s->unsent_line = line;
        s->reconnect_budget.line_waits(loop_time());
        if (!co_await through_gate(s)) co_return;
        s->query_complete_event.attr("clear")();
        auto upload = co_await attempt(build_query_attachments(s), is_ordinary);
        if (upload.error) {
            s->unsent_line = nb::none();
            s->reconnect_budget.line_dropped();
            say_upload_failure(s->console, upload.error->value());
            continue;
        }
        // The connection may have been lost while the files went up: the line waits for the
        // reconnect, and the turn it waits for is its own (a reconnect ends the turn in flight).
        // Named, not a temporary in the awaited call: the compiler used here mishandles the lifetime
        // of such temporaries (seen as a string released once too often).
        GateWait wait_at_gate = [s] { return through_gate(s); };
        QuerySend sent = co_await send_through_gate(s, line, upload.value, wait_at_gate);
        if (sent.result == QuerySend::Result::kStopped) co_return;
        // A frame that cannot be built is a fault of its own, left to the supervisor.
        if (sent.result == QuerySend::Result::kFailed && frame_could_not_be_built(sent.failure_value))
            std::rethrow_exception(sent.failure);
        if (sent.result == QuerySend::Result::kFailed) {
            // The session ends with the endpoint's error, not with advice about the command line.
            s->report_error(sent.failure_value, true);
            s->connection_error_reported = true;
            s->stop_event.attr("set")();
            co_return;
        }
        s->turn_in_progress = true;
        s->pending_attachments.attr("clear")();
        {
            // Keys typed during the turn are the next prompt line's (held_keys.hpp).
            KeyWatch keys_typed_meanwhile(*s, /*leave_at_once=*/false);
            co_await wait_for_interactive_turn_completion(s->query_complete_event, s->stop_event);
        }
        s->renderer.attr("_stop_thinking_status")();
    }
}

}  // namespace cli::helm_desk::driver
