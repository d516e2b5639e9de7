// History replay gate, session notices and the preparation every reconnect goes through.
//
// The gate (DriverState::replay_gate), one row per rule; "the line" is the prompt-shell line
// (`prompt_ready_event`), which a line read by the plain reader also waits for before it goes out.
//
//   state                event                                     next state and effects
//   any                  begin_reconnect(expect_history=true)      awaiting binding; line held
//   any                  begin_reconnect(expect_history=false)     held without replay; line held
//   any                  the connection is lost (its "_connection_ connection lost; line held, quiet
//                        error", or a send that fails on it)       timer stopped
//   (start-up)           an explicit thread id                     awaiting binding; line held
//   (start-up)           otherwise                                 open
//   awaiting binding     binding, is_new false                     replaying; line held
//   replaying            binding, is_new false                     replaying, started over
//   awaiting binding     binding, is_new true or none              open
//   replaying            binding, is_new true                      open
//   replaying            binding, is_new none                      replaying
//   open, held, lost     binding                                   unchanged
//   replaying            a historical message                      replaying; release timer re-armed
//   replaying            the query's echo, the query in flight     open
//   replaying            its quiet time or bound runs out          open
//   held                 the quiet time runs out                   open
//   awaiting binding     nothing at all for 3.0 s after connecting awaiting binding; line let out
//   any but lost         "resume_complete"                         open
//
// A binding that leaves the line held arms the release timer, so "/new" on a service that sends no
// "resume_complete" does not hold the line for good. A lost connection holds the line until the
// new connection's binding and replay let it out: no timer of the old connection lets it out during
// the reconnect's back-off, and a line is never sent on the closed connection. Where a replay ends,
// and what each message after it is, is the border's rule (replay_border.hpp).
#include <algorithm>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/front/front.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

namespace {
// Cancels the task in `slot` (a Task or None) unless it is done, and empties the slot.
void cancel_task(nb::object& slot) {
    nb::object task = std::move(slot);
    slot = nb::none();
    if (task.is_valid() && !task.is_none() && !py::truthy(task.attr("done")())) task.attr("cancel")();
}

// Sleeps on the loop; false when the sleep was cancelled. (Its result is awaited into a local: as
// an `if` condition at the top of a task, the compiler used here lost the awaited frame.)
Task<bool> sleep_unless_cancelled(double seconds) {
    try {
        co_await cli::sleep(seconds);
    } catch (nb::python_error& e) {
        if (e.matches(py::import("asyncio").attr("CancelledError"))) co_return false;
        throw;
    }
    co_return true;
}
}  // namespace

void DriverState::emit_session_notice(nb::handle message, bool warning) {
    if (message.is_none() || !py::truthy(message)) return;
    if (py::truthy(emitted_session_notices.attr("__contains__")(message))) return;
    emitted_session_notices.attr("add")(message);
    renderer.attr("render_session_notice")(message, "warning"_a = warning);
}

bool DriverState::one_shot_run() const { return py::is_nonempty_str(nb::getattr(args, "query", nb::none())); }

void DriverState::cancel_replay_idle_release() { cancel_task(replay_idle_release_task); }

void DriverState::start_replay() {
    replay_gate = ReplayGate::kReplaying;
    border.replay_began(loop_time());
    prompt_ready_event.attr("clear")();
    reconnect_budget.held();
    renderer.attr("set_live_status_enabled")(false);
}

void DriverState::release_prompt_after_replay() {
    reconnect_budget.ready(loop_time());
    border.replay_ended();
    release_armed_for.reset();
    renderer.attr("flush_pending_historical_asks")();
    replay_gate = ReplayGate::kOpen;
    prompt_ready_event.attr("set")();
    renderer.attr("set_live_status_enabled")(base_live_status_enabled);
}

void DriverState::start_release_timer(double at) {
    release_armed_for = at;
    cancel_replay_idle_release();
    replay_idle_release_task = start_task(release_when_idle(self(), at), "release_when_idle", "replay-idle-release");
}

void DriverState::arm_replay_idle_release() {
    if (auto at = border.replay_ends_at(); replaying() && at) start_release_timer(*at);
}

void DriverState::watch_opened_connection() {
    // A binding or a replayed message since the reconnect began has armed the timer already.
    if (event_is_set(prompt_ready_event) || release_armed_for) return;
    start_release_timer(loop_time() + kPromptShellReplayHardIdleSeconds);
}

void DriverState::hold_for_lost_connection() {
    lost_connection_generation += 1;
    border.connection_gone();
    replay_gate = ReplayGate::kConnectionLost;
    release_armed_for.reset();
    prompt_ready_event.attr("clear")();
    cancel_replay_idle_release();
}

Task<void> release_when_idle(StatePtr s, double at) {
    const bool slept = co_await sleep_unless_cancelled(std::max(at - loop_time(), 0.0));
    if (!slept) co_return;
    if (s->exit_scheduled) co_return;
    // A newer message re-armed the timer, or the replay (or the hold) is already over.
    if (s->release_armed_for != at) co_return;
    switch (s->replay_gate) {
        case ReplayGate::kOpen:
        case ReplayGate::kConnectionLost: break;
        case ReplayGate::kAwaitingBinding:
            // A connection silent for long: the line goes out as for a fresh session, and a binding
            // that comes later still starts the replay of its history.
            s->release_armed_for.reset();
            s->prompt_ready_event.attr("set")();
            s->reconnect_budget.ready(loop_time());
            s->renderer.attr("set_live_status_enabled")(s->base_live_status_enabled);
            break;
        case ReplayGate::kReplaying:
        case ReplayGate::kHeldWithoutReplay: s->release_prompt_after_replay(); break;
    }
}

void DriverState::begin_reconnect(bool expect_history) {
    lost_connection_generation += 1;
    reconnect_budget.opening();
    border.connection_gone();
    binding_notice_pending = true;
    replay_gate = expect_history ? ReplayGate::kAwaitingBinding : ReplayGate::kHeldWithoutReplay;
    release_armed_for.reset();
    turn_in_progress = false;
    query_complete_event.attr("set")();
    prompt_ready_event.attr("clear")();
    cancel_replay_idle_release();
    renderer.attr("_stop_thinking_status")();
    renderer.attr("begin_historical_replay")();
    renderer.attr("set_live_status_enabled")(false);
}

nb::object DriverState::begin_reconnect_callable() {
    std::weak_ptr<DriverState> weak = weak_from_this();
    return nb::cpp_function(
        [weak](nb::object expect_history) {
            if (auto s = weak.lock()) s->begin_reconnect(py::truthy(expect_history));
        },
        nb::kw_only(), nb::arg("expect_history").none());
}

}  // namespace cli::helm_desk::driver
