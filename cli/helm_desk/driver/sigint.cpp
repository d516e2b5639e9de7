// Ctrl+C: the first press interrupts the turn (or says there is none), a second press within 2.0 s
// terminates the session and ends the process 0.15 s later.
#include "cli/common/console_io.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/driver/held_keys.hpp"
#include "cli/helm_desk/driver/lines_left.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/process_end.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

namespace {
constexpr double kDoublePressWindow = 2.0;
constexpr double kExitDelay = 0.15;

void notice(DriverState& s, const char* text) { print_console_notice(s.console, nb::str(text), nb::str("yellow")); }

// A frame sent from the handler runs as its own task; its failure (say, no open connection) is
// retrieved here so it is not reported as an unhandled task error.
void send_in_background(DriverState& s, nb::object coroutine) {
    nb::object task = s.loop.attr("create_task")(coroutine);
    task.attr("add_done_callback")(nb::cpp_function([](nb::object t) {
        if (!py::truthy(t.attr("cancelled")())) t.attr("exception")();
    }));
}

// Ends the process at once with status 0; exit hooks do not run, so nothing else would take the
// live regions down. The handler stopped them before its notice; they are stopped again in case
// one came back up meanwhile (the status first, then the plan region below it: a region left up
// keeps the cursor hidden). What an unfinished step made (the installer of /upgrade on a worker
// thread, its folder) is undone. Then the standard streams are flushed so the notice reaches the
// terminal or pipe.
void exit_now(std::weak_ptr<DriverState> weak) {
    if (auto s = weak.lock()) {
        for (const char* stop : {"_stop_thinking_status", "_stop_collection_plan_live"}) {
            try {
                s->renderer.attr(stop)();
            } catch (nb::python_error&) {
            }
        }
    }
    try {
        undo_unfinished_steps(true);
    } catch (nb::python_error&) {
    }
    for (nb::object stream : {console_io::stdout_stream(), console_io::stderr_stream()}) {
        try {
            if (!stream.is_none()) stream.attr("flush")();
        } catch (nb::python_error&) {
        }
    }
    py::import("os").attr("_exit")(0);
}
}  // namespace

Task<void> unless_exit_scheduled(StatePtr s) {
    if (!s->exit_scheduled) co_return;
    co_await py_await(s->loop.attr("create_future")());
}

void DriverState::handle_sigint() {
    renderer.attr("_stop_thinking_status")();
    const double now = nb::cast<double>(py::import("time").attr("time")());
    if (now - last_sigint_ts < kDoublePressWindow) {
        // The notice is the last line: the plan region comes down before it, not redrawn after it.
        renderer.attr("_stop_collection_plan_live")();
        exit_scheduled = true;
        notice(*this, "\nExiting (double Ctrl+C)");
        name_lines_left(*this);  // now: the exit that follows runs no close
        send_in_background(*this, client.attr("send_terminate")());
        query_complete_event.attr("set")();
        stop_event.attr("set")();
        std::weak_ptr<DriverState> weak = weak_from_this();
        loop.attr("call_later")(kExitDelay, nb::cpp_function([weak]() { exit_now(weak); }));
        return;
    }
    last_sigint_ts = now;
    if (turn_in_progress) {
        notice(*this, "\nInterrupt sent. Press Ctrl+C again to exit.");
        send_in_background(*this, client.attr("send_interrupt")());
    } else {
        notice(*this, "\nNo active turn to interrupt. Press Ctrl+C again to exit.");
    }
}

void DriverState::install_sigint_handler() {
    nb::handle signal = py::import("signal");
    std::weak_ptr<DriverState> weak = weak_from_this();
    nb::object on_press = nb::cpp_function([weak]() {
        auto s = weak.lock();
        if (!s) return;
        drop_open_held_line(*s);  // the line typed before the press, as the prompt line drops its text
        s->handle_sigint();
    });
    try {
        loop.attr("add_signal_handler")(signal.attr("SIGINT"), on_press);
        loop_signal_handler_installed = true;
        return;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    // The loop takes no signal handlers here (Windows): a plain handler hands the press to the loop,
    // so Ctrl+C still interrupts a turn instead of escaping as KeyboardInterrupt.
    nb::object target_loop = loop;
    nb::object forward = nb::cpp_function(
        [target_loop, on_press](nb::object, nb::object) {
            try {
                target_loop.attr("call_soon_threadsafe")(on_press);
            } catch (nb::python_error& e) {
                if (!is_ordinary(e)) throw;  // the loop is closed: the run is over
            }
        },
        nb::arg("signum").none(), nb::arg("frame").none());
    previous_sigint_handler = signal.attr("signal")(signal.attr("SIGINT"), forward);
}

void DriverState::remove_sigint_handler() {
    nb::handle signal = py::import("signal");
    try {
        if (loop_signal_handler_installed) {
            loop_signal_handler_installed = false;
            loop.attr("remove_signal_handler")(signal.attr("SIGINT"));
        } else if (previous_sigint_handler.is_valid()) {
            nb::object previous = std::move(previous_sigint_handler);
            signal.attr("signal")(signal.attr("SIGINT"), previous.is_none() ? signal.attr("SIG_DFL") : previous);
        }
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
}

}  // namespace cli::helm_desk::driver
