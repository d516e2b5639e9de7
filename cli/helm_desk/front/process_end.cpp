#include "cli/helm_desk/front/process_end.hpp"

#include <cstdlib>

#include "cli/common/console_io.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/helm_desk.hpp"

namespace cli::helm_desk {

namespace {

#ifdef _WIN32
constexpr int kClosedOutputStatus = 1;
#else
constexpr int kClosedOutputStatus = 128 + 13;  // SIGPIPE
#endif
// A loop busy in a long call may not run the ending in time; the process then ends regardless.
constexpr double kSignalEndingGraceSeconds = 1.0;
constexpr const char* kTerminatingSignals[] = {"SIGTERM", "SIGHUP"};

// Best effort: at this point a failing stream has nobody left to tell.
template <typename Step>
void quietly(Step step) {
    try {
        step();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
}

void flush_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        quietly([&] {
            nb::object stream = py::import("sys").attr(name);
            if (!stream.is_none()) stream.attr("flush")();
        });
    }
}

// Runs on the loop thread (or the main thread when no loop runs), never inside a signal handler
// that interrupted a renderer change: the live regions take the locks that change holds.
[[noreturn]] void end_by_signal(int signum) {
    quietly([] { siblings::stop_live_regions(); });
    flush_streams();
    nb::handle signal = py::import("signal");
    quietly([&] {
        signal.attr("signal")(signum, signal.attr("SIG_DFL"));
        signal.attr("raise_signal")(signum);
    });
    std::_Exit(128 + signum);  // only when the signal could not end the process itself
}

void on_terminating_signal(int signum, nb::handle /*frame*/) {
    nb::object loop;
    try {
        loop = py::import("asyncio").attr("get_running_loop")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    if (!loop.is_valid()) end_by_signal(signum);  // no loop, so no live region either
    loop.attr("call_soon_threadsafe")(nb::cpp_function(&end_by_signal), signum);
    // The fallback runs host code only: it may still wait while the interpreter finalizes.
    nb::object timer = py::import("threading").attr("Timer")(
        kSignalEndingGraceSeconds, py::import("os").attr("_exit"), nb::make_tuple(128 + signum));
    timer.attr("daemon") = true;
    timer.attr("start")();
}

}  // namespace

void end_for_closed_output() {
    // No exit hooks and no final flush: each would write to the closed pipe again.
    quietly([] { console_io::stderr_stream().attr("flush")(); });
    std::_Exit(kClosedOutputStatus);
}

void end_at_closed_output(nb::handle console) {
    console.attr("on_broken_pipe") = nb::cpp_function(&end_for_closed_output);
}

nb::list install_terminating_signal_handlers() {
    nb::handle signal = py::import("signal");
    nb::object handler = nb::cpp_function(&on_terminating_signal, nb::arg("signum"), nb::arg("frame").none());
    nb::list replaced;
    for (const char* name : kTerminatingSignals) {
        nb::object signum = nb::getattr(signal, name, nb::none());
        if (signum.is_none()) continue;  // not on this platform
        quietly([&] {
            nb::object previous = signal.attr("getsignal")(signum);
            if (!previous.is(signal.attr("SIG_DFL"))) return;
            signal.attr("signal")(signum, handler);
            replaced.append(nb::make_tuple(signum, previous));
        });
    }
    return replaced;
}

void restore_signal_handlers(nb::handle replaced) {
    nb::handle signal = py::import("signal");
    for (nb::handle entry : replaced) {
        quietly([&] { signal.attr("signal")(entry[0], entry[1]); });
    }
}

}  // namespace cli::helm_desk
