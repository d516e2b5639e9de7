// History replay gate, session notices and the preparation every reconnect goes through.
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/front/front.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

void DriverState::emit_session_notice(nb::handle message, bool warning) {
    if (message.is_none() || !py::truthy(message)) return;
    if (py::truthy(emitted_session_notices.attr("__contains__")(message))) return;
    emitted_session_notices.attr("add")(message);
    renderer.attr("render_session_notice")(message, "warning"_a = warning);
}

void DriverState::cancel_replay_idle_release() {
    nb::object task = std::move(replay_idle_release_task);
    replay_idle_release_task = nb::none();
    if (task.is_valid() && !task.is_none() && !py::truthy(task.attr("done")())) task.attr("cancel")();
}

void DriverState::release_prompt_after_replay() {
    renderer.attr("flush_pending_historical_asks")();
    history_replay_active = false;
    replay_boundary_pending = false;
    replay_user_visible_seen = false;
    replay_terminal_boundary_seen = false;
    replay_last_message_ts.reset();
    prompt_ready_event.attr("set")();
    renderer.attr("set_live_status_enabled")(base_live_status_enabled);
}

void DriverState::start_release_timer(double idle_seconds) {
    const double started_at = nb::cast<double>(loop.attr("time")());
    replay_last_message_ts = started_at;
    cancel_replay_idle_release();
    replay_idle_release_task = start_task(release_when_idle(self(), idle_seconds, started_at), "release_when_idle",
                                          "replay-idle-release");
}

void DriverState::arm_replay_idle_release(bool force) {
    if (!history_replay_active && !force) return;
    start_release_timer((replay_terminal_boundary_seen || !replay_user_visible_seen)
                            ? kPromptShellReplayIdleSeconds
                            : kPromptShellReplayHardIdleSeconds);
}

void DriverState::watch_opened_connection() {
    // A binding or a replayed message since the reconnect began has armed the quiet timer already.
    if (event_is_set(prompt_ready_event) || replay_last_message_ts) return;
    start_release_timer(kPromptShellReplayHardIdleSeconds);
}

Task<void> release_when_idle(StatePtr s, double idle_seconds, double started_at) {
    try {
        co_await cli::sleep(idle_seconds);
    } catch (nb::python_error& e) {
        if (e.matches(py::import("asyncio").attr("CancelledError"))) co_return;
        throw;
    }
    if (s->exit_scheduled) co_return;
    // A newer message re-armed the timer, or the replay (or the hold) is already over. A connection
    // that stayed silent opens the line as for a fresh session, but a gate still awaiting its binding
    // keeps awaiting it: a binding that comes later still starts the replay of its history.
    const bool held = s->history_replay_active || !event_is_set(s->prompt_ready_event);
    if (held && s->replay_last_message_ts && *s->replay_last_message_ts == started_at) {
        const bool awaiting_binding = s->replay_boundary_pending && !s->history_replay_active;
        s->release_prompt_after_replay();
        s->replay_boundary_pending = awaiting_binding;
    }
}

void DriverState::begin_reconnect(bool expect_history) {
    binding_notice_pending = true;
    replay_boundary_pending = expect_history;
    history_replay_active = false;
    replay_user_visible_seen = false;
    replay_terminal_boundary_seen = false;
    replay_last_message_ts.reset();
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
