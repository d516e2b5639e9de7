// SIGTERM and SIGHUP are taken by the main thread alone: every thread the program starts blocks them.
// The host runs its handlers only on the main thread, and a process-directed signal goes to any
// thread that does not block it. A job stopped from the background (SIGTTOU, as its change of the
// terminal's modes is tried) and then sent a terminating signal and a continue must end: only when
// the main thread takes the signal as it wakes is the change it was stopped in cut short. Taken by
// another thread, the main thread tries the change again and is stopped once more, for good.
// POSIX only; elsewhere these do nothing.
#pragma once

#include <nanobind/nanobind.h>

#ifndef _WIN32
#include <signal.h>
#endif

namespace cli {

namespace nb = nanobind;

// While it lives, the calling thread blocks the terminating signals: a thread started in its scope
// starts with them blocked (a thread inherits its starter's mask). Wraps every start of a thread.
class ThreadStartLeavingSignalsToMain {
public:
    ThreadStartLeavingSignalsToMain();
    ~ThreadStartLeavingSignalsToMain();
    ThreadStartLeavingSignalsToMain(const ThreadStartLeavingSignalsToMain&) = delete;
    ThreadStartLeavingSignalsToMain& operator=(const ThreadStartLeavingSignalsToMain&) = delete;

private:
#ifndef _WIN32
    sigset_t previous_{};
#endif
};

// A host callable that blocks the terminating signals on the thread that calls it: the initializer
// of a worker pool whose threads start where no scope above can wrap them (on a submit). None where
// the host has no pthread_sigmask.
nb::object block_signals_left_to_main();

}  // namespace cli
