#include "cli/common/main_thread_signals.hpp"

#include "cli/common/py.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace cli {

#ifndef _WIN32

namespace {

sigset_t signals_left_to_main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

ThreadStartLeavingSignalsToMain::ThreadStartLeavingSignalsToMain() {
    const sigset_t set = signals_left_to_main();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

ThreadStartLeavingSignalsToMain::~ThreadStartLeavingSignalsToMain() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

nb::object block_signals_left_to_main() {
    nb::handle signal = py::import("signal");
    nb::object mask = nb::getattr(signal, "pthread_sigmask", nb::none());
    if (mask.is_none()) return nb::none();
    return py::import("functools")
        .attr("partial")(mask, signal.attr("SIG_BLOCK"), nb::make_tuple(signal.attr("SIGTERM"), signal.attr("SIGHUP")));
}

#else

ThreadStartLeavingSignalsToMain::ThreadStartLeavingSignalsToMain() = default;
ThreadStartLeavingSignalsToMain::~ThreadStartLeavingSignalsToMain() = default;
nb::object block_signals_left_to_main() { return nb::none(); }

#endif

}  // namespace cli
