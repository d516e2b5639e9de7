// A step that must not be cut short once it has begun: the service acts on a request as it receives
// it (a refresh token spent on receipt), so a run ended between the request and the saving of its
// answer loses what the service gave in exchange. While such a step runs, a terminating signal
// (SIGTERM, SIGHUP) waits for it, up to a bound; a second one does not wait.
#pragma once

#include <memory>

#include <nanobind/nanobind.h>

namespace cli {

namespace nb = nanobind;

// How long a terminating signal waits for a token refresh under way: its answer and the saving of it.
inline constexpr double kRefreshAnswerWaitSeconds = 5.0;

// While it lives, on the main thread (where the host runs signal handlers), the first SIGTERM or
// SIGHUP is held: it is raised again as the scope ends, however it ends, to be handled as it would
// have been (the handling in place before the scope: the program's ending, or the default). A
// second one, or the first once `bound_seconds` have passed, is handled at once, where it lands in
// the step. A signal whose handling is to be ignored stays ignored. Elsewhere than on the main
// thread nothing is held. Where the host cannot send a signal to a thread (Windows), the bound is
// the step's own time-out.
class TerminatingSignalsWait {
public:
    explicit TerminatingSignalsWait(double bound_seconds);
    ~TerminatingSignalsWait();
    TerminatingSignalsWait(const TerminatingSignalsWait&) = delete;
    TerminatingSignalsWait& operator=(const TerminatingSignalsWait&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the handler; null when nothing is held
};

}  // namespace cli
