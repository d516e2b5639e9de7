#include "cli/common/signals_wait.hpp"
#include "cli/common/main_thread_signals.hpp"

#include <csignal>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/undo_guard.hpp"

namespace cli {

namespace {
constexpr const char* kTerminatingSignals[] = {"SIGTERM", "SIGHUP"};
}  // namespace

struct TerminatingSignalsWait::State {
    nb::list replaced;   // (signum, handling before), as the scope installed its own
    int held = 0;        // the signal held, 0 while none
    bool taken = false;  // a signal was handled at once: nothing is raised again
    nb::object timer;    // the bound, while it runs
    double bound_seconds = 0;

    void put_back() {
        nb::handle signal = py::import("signal");
        for (nb::handle entry : replaced) best_effort([&] { signal.attr("signal")(entry[0], entry[1]); });
        replaced = nb::list();
        if (timer.is_valid()) best_effort([&] { timer.attr("cancel")(); });
    }

    // The handling before the scope, now: the program's ending (which may raise where the signal
    // landed), or the default, which ends the process.
    void take_now(nb::handle signum, nb::handle frame) {
        nb::object before;
        for (nb::handle entry : replaced)
            if (entry[0].equal(signum)) before = nb::borrow(entry[1]);
        taken = true;
        put_back();
        nb::handle signal = py::import("signal");
        if (before.is_valid() && py::truthy(py::import("builtins").attr("callable")(before))) {
            before(signum, frame);
            return;
        }
        signal.attr("raise_signal")(signum);
    }

    void on_signal(nb::handle signum, nb::handle frame) {
        if (taken) return;
        if (held != 0) {
            take_now(signum, frame);
            return;
        }
        held = nb::cast<int>(signum);
        nb::handle signal = py::import("signal");
        nb::object send = nb::getattr(signal, "pthread_kill", nb::none());
        if (send.is_none()) return;
        nb::handle threading = py::import("threading");
        // Sent to the main thread, which the step may hold in a wait: the wait is cut short there.
        nb::object again =
            py::import("functools").attr("partial")(send, threading.attr("main_thread")().attr("ident"), signum);
        timer = threading.attr("Timer")(bound_seconds, again);
        timer.attr("daemon") = true;
        ThreadStartLeavingSignalsToMain leaving;
        timer.attr("start")();
    }
};

TerminatingSignalsWait::TerminatingSignalsWait(double bound_seconds) {
    nb::handle threading = py::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    auto state = std::make_shared<State>();
    state->bound_seconds = bound_seconds;
    std::weak_ptr<State> weak = state;
    nb::object handler = nb::cpp_function(
        [weak](nb::handle signum, nb::handle frame) {
            if (auto held = weak.lock()) held->on_signal(signum, frame);
        },
        nb::arg("signum"), nb::arg("frame").none());
    nb::handle signal = py::import("signal");
    UndoGuard put_back([&] { state->put_back(); });
    for (const char* name : kTerminatingSignals) {
        nb::object signum = nb::getattr(signal, name, nb::none());
        if (signum.is_none()) continue;  // not on this platform
        nb::object before = signal.attr("getsignal")(signum);
        // Ignored stays ignored; a handling the host does not know (None) is left alone too.
        if (before.is_none() || before.is(signal.attr("SIG_IGN"))) continue;
        state->replaced.append(nb::make_tuple(signum, before));
        signal.attr("signal")(signum, handler);
    }
    put_back.release();
    state_ = std::move(state);
}

TerminatingSignalsWait::~TerminatingSignalsWait() {
    if (!state_) return;
    undo_quietly([&] { state_->put_back(); });
    // Raised, not handled here: the host runs the handling put back at its next step, where an
    // error it raises (the program's ending) unwinds what follows this step.
    if (state_->held != 0 && !state_->taken) std::raise(state_->held);
}

}  // namespace cli
