// The session phase of `run_cli`: the one-shot run or the interactive run, supervision of the
// receive and input tasks, and the clean-up that runs on every way out.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/driver/lines_left.hpp"
#include "cli/helm_desk/driver/notices.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/driver/text.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/process_end.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

namespace {

// Records the first unexpected failure of a session task and stops the session, so the main flow
// reports it instead of waiting for an event that nothing will set.
void supervise(DriverState& s, nb::handle task) {
    std::weak_ptr<DriverState> weak = s.weak_from_this();
    task.attr("add_done_callback")(nb::cpp_function([weak](nb::object t) {
        auto st = weak.lock();
        if (!st || py::truthy(t.attr("cancelled")())) return;
        nb::object exc = t.attr("exception")();
        if (exc.is_none()) return;
        if (st->task_failure.is_none()) st->task_failure = exc;
        st->query_complete_event.attr("set")();
        st->stop_event.attr("set")();
    }));
}

nb::object start_supervised(DriverState& s, Task<void>&& task, const char* coroutine, const char* name) {
    nb::object t = s.start_task(std::move(task), coroutine, name);
    supervise(s, t);
    return t;
}

// Waits for a task to end without raising what it ended with (the supervisor has it).
Task<void> settle(nb::object task) {
    nb::list pending;
    pending.append(task);
    task.reset();
    co_await py_await(py::import("asyncio").attr("wait")(pending));
}

Task<void> cancel_and_settle(nb::object task) {
    if (task.is_none() || py::truthy(task.attr("done")())) co_return;
    task.attr("cancel")();
    co_await settle(std::move(task));
}

// A failed session task ends the run with its classified error and status 1.
int report_task_failure(DriverState& s) {
    s.report_error(s.task_failure, false);
    return 1;
}

// A one-shot turn cut by a lost connection fails the run. The service was reached, so this is not
// a connect failure; the connection's own error is the detail (shown under --debug).
int report_cut_turn(DriverState& s) {
    if (!s.connection_error_reported) {
        nb::object detail = s.connection_error_detail.is_valid() ? s.connection_error_detail
                                                                 : nb::object(nb::str("connection error"));
        const char* hint = s.connection_lost_for_token ? "Refresh the user token and retry the query."
                                                       : "Check the network connection and retry the query.";
        s.render_failure(nb::str("Connection lost before the turn completed."), nb::str(hint), detail);
        s.connection_error_reported = true;
    }
    return 1;
}

// The session stopped before its query went out. A failed task or a lost connection that no
// reconnect repaired is a failure (its error shown); a stop the user asked for (a double Ctrl+C) is not.
std::optional<int> stopped_before_query(DriverState& s) {
    if (!s.task_failure.is_none()) return report_task_failure(s);
    if (s.connection_error_reported) return 1;
    if (event_is_set(s.stop_event)) return 0;
    return std::nullopt;
}

void print_timeout_outcome(DriverState& s) {
    if (s.non_interactive && s.saw_user_visible_output) {
        if (!s.plain_output)
            text::print_markup(s.console,
                               nb::str("[dim]No explicit complete received; returning latest output.[/dim]"));
        return;
    }
    text::print_markup(s.console, join_text({nb::str("[red]Timed out waiting for complete ("),
                                             nb::getattr(s.args, "timeout", nb::none()), nb::str("s)[/red]")}));
}

// The query goes out only through an open gate (a resumed thread replays its history first, a
// lost connection waits for its reconnect). The gate wait spends the run's time-out: the turn gets
// only what is left. Returns the run's status when the query must not go out.
Task<std::optional<int>> wait_for_gate(StatePtr s, double& time_left) {
    if (!event_is_set(s->prompt_ready_event)) {
        const double started = loop_time();
        co_await wait_event_or_stop(s->prompt_ready_event, s->stop_event, time_left);
        time_left = std::max(time_left - (loop_time() - started), 0.0);
    }
    if (auto status = stopped_before_query(*s)) co_return status;
    if (event_is_set(s->prompt_ready_event)) co_return std::nullopt;
    // The whole time-out went by at the gate: nothing was asked, nothing is sent (the query is
    // named with the lines left), and a run whose query never went out has failed.
    text::print_markup(s->console, join_text({nb::str("[red]Timed out before the query could be sent ("),
                                              nb::getattr(s->args, "timeout", nb::none()), nb::str("s).[/red]")}));
    s->renderer.attr("flush_deferred_output")();
    s->stop_event.attr("set")();
    co_return 1;
}

// The one-shot query's wait at the gate, for send_through_gate: `status` is the run's status when
// the query must not go out.
Task<bool> one_shot_gate(StatePtr s, double& time_left, std::optional<int>& status) {
    status = co_await wait_for_gate(s, time_left);
    co_return !status;
}

Task<int> run_one_shot(StatePtr s) {
    s->recv_task = start_supervised(*s, receive_loop(s), "receive_loop", "orvelo-receive-loop");
    // The query waits to go out from the start: only its going out shows a connection served it,
    // and a session that ends before it went out names it.
    s->unsent_line = s->args.attr("query");
    s->reconnect_budget.line_waits(loop_time());
    nb::object timeout_value = nb::getattr(s->args, "timeout", nb::int_(kDefaultTimeoutSeconds));
    double time_left = std::max(nb::cast<double>(py::import("builtins").attr("float")(timeout_value)), 0.0);

    if (auto status = co_await wait_for_gate(s, time_left)) co_return *status;

    s->query_complete_event.attr("clear")();
    s->turn_ended_by_connection_error = false;
    nb::object attachments;
    nb::object upload_failure;
    try {
        attachments = co_await build_query_attachments(s);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        upload_failure = nb::borrow(e.value());
    }
    if (upload_failure.is_valid()) {
        // No query went out: the run has failed, whatever the reason the upload gave.
        say_upload_failure(s->console, upload_failure);
        s->stop_event.attr("set")();
        co_return 1;
    }
    std::optional<int> stopped_at_gate;
    // Named, not temporaries in the awaited call (input.cpp says why).
    GateWait wait_at_gate = [s, &time_left, &stopped_at_gate] { return one_shot_gate(s, time_left, stopped_at_gate); };
    nb::object query = s->args.attr("query");
    QuerySend sent = co_await send_through_gate(s, query, attachments, wait_at_gate);
    attachments.reset();
    if (sent.result == QuerySend::Result::kStopped) co_return *stopped_at_gate;
    if (sent.result == QuerySend::Result::kFailed) {
        // The query never reached the service: that is the endpoint failing, not a finished turn,
        // unless the frame itself could not be built.
        s->report_error(sent.failure_value, !frame_could_not_be_built(sent.failure_value));
        s->connection_error_reported = true;
        co_return 1;
    }
    // Once it has gone out, a lost connection cuts its turn (receive.cpp).
    s->one_shot_query_sent = true;
    s->turn_in_progress = true;

    std::weak_ptr<DriverState> weak = s;
    nb::object saw_activity = nb::cpp_function([weak]() {
        auto st = weak.lock();
        return st && st->saw_completion_activity;
    });
    nb::object last_activity_at = nb::cpp_function([weak]() {
        auto st = weak.lock();
        return st ? st->last_activity_ts : 0.0;
    });
    nb::object result = co_await wait_for_query_completion(s->query_complete_event, time_left, s->idle_finish_seconds,
                                                           s->non_interactive, saw_activity, last_activity_at);
    co_await unless_exit_scheduled(s);  // a double Ctrl+C ended the wait: no outcome, no held output
    if (!s->task_failure.is_none()) co_return report_task_failure(*s);

    auto outcome_is = [&](const char* name) { return result.equal(nb::str(name)); };
    if (outcome_is("idle_finish")) {
        if (!s->saw_user_visible_output) {
            s->renderer.attr("render_invocation_error")(
                "summary"_a = "No final answer received.",
                "hint"_a =
                    "The server stopped after internal activity without a user-visible reply. Retry with --debug "
                    "to inspect raw events.",
                "detail"_a = nb::none(), "debug"_a = s->debug);
            co_return 1;
        }
        if (!s->plain_output) text::print_markup(s->console, nb::str(kEndedWithoutCompleteNotice));
    } else if (outcome_is("timeout")) {
        print_timeout_outcome(*s);
    }
    s->renderer.attr("flush_deferred_output")();
    if (outcome_is("completed") && s->turn_ended_by_connection_error) co_return report_cut_turn(*s);

    nb::object thread_id = s->client.attr("thread_id");
    if (s->saw_user_visible_output && py::truthy(thread_id) &&
        !py::truthy(nb::getattr(s->args, "hide_session_details", nb::none())))
        s->renderer.attr("render_session_notice")(build_one_shot_thread_hint(thread_id));
    s->stop_event.attr("set")();
    co_return 0;
}

Task<int> run_interactive(StatePtr s) {
    s->recv_task = start_supervised(*s, receive_loop(s), "receive_loop", "orvelo-receive-loop");
    s->input_task = start_supervised(*s, input_loop(s), "input_loop", "orvelo-input-loop");
    co_await py_await(s->stop_event.attr("wait")());
    co_await cancel_and_settle(s->input_task);
    if (!s->task_failure.is_none()) co_return report_task_failure(*s);
    // A session the service ended for good (a lost connection no reconnect repaired, its error
    // already shown) is not a success: a caller feeding lines would otherwise not know that the
    // rest of them were never sent.
    if (s->connection_error_reported) co_return 1;
    co_return 0;
}

Task<void> clean_up(StatePtr s) {
    s->turn_in_progress = false;
    s->cancel_replay_idle_release();
    co_await cancel_and_settle(s->recv_task);
    co_await py_await(s->client.attr("close")("send_terminate"_a = true));
}

}  // namespace

Task<void> run_session(StatePtr s) {
    int status = 0;
    std::exception_ptr failure;
    {
        // A terminating signal ends the process without the close below: its ending names them.
        std::weak_ptr<DriverState> weak = s;
        LastWordsAtSignal lines_left_at_signal([weak] {
            if (auto st = weak.lock()) name_lines_left(*st, /*break_line_first=*/true);
        });
        try {
            if (s->one_shot_run())
                status = co_await run_one_shot(s);
            else
                status = co_await run_interactive(s);
        } catch (...) {
            failure = std::current_exception();
        }
        // After a double Ctrl+C the exit timer ends the process: no clean-up, no second terminate
        // frame (the press named the lines left).
        co_await unless_exit_scheduled(s);
        // After the ending's own words (a failure that escapes is told by the caller).
        try {
            name_lines_left(*s);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e) && !failure) failure = std::current_exception();
        }
    }
    co_await clean_up(s);
    if (failure) std::rethrow_exception(failure);
    if (status != 0) exit_request(status);
}

}  // namespace cli::helm_desk::driver
