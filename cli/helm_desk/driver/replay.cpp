// History replay gate, session notices and the preparation every reconnect goes through.
//
// The gate (DriverState::replay_gate), one row per rule; "the line" is the prompt-shell line
// (`prompt_ready_event`), which a line read by the plain reader also waits for before it goes out.
//
//   state                event                                     next state and effects
//   any                  begin_reconnect(expect_history=true)      awaiting binding; line held
//   any                  begin_reconnect(expect_history=false)     held without replay; line held
//   (start-up)           an explicit thread id                     awaiting binding; line held
//   (start-up)           otherwise                                 open
//   awaiting binding     binding, is_new false                     replaying; line held
//   replaying            binding, is_new false                     replaying, started over
//   awaiting binding     binding, is_new true or none              open
//   replaying            binding, is_new true                      open
//   replaying            binding, is_new none                      replaying
//   open, held           binding                                   unchanged
//   replaying            a historical message                      replaying; quiet timer re-armed
//   replaying, held      the quiet timer runs out                  open
//   awaiting binding     nothing at all for 3.0 s after connecting awaiting binding; line let out
//   any                  "resume_complete"                         open
//
// The settle timer of a query in flight (`late_reply_settle_task`), after a replay that began with
// the query in flight:
//
//   state                event                                     next state and effects
//   replaying            the replay ends ("resume_complete", a     settling, when the query's turn
//                        fresh binding, the quiet timer) holding   is still open; no timer otherwise
//                        a turn end the rule did not give to the
//                        query
//   settling             a live message other than                 no timer: the turn waits for its
//                        "resume_complete"                         own end
//   settling             10 s pass with nothing live               no timer; the query's turn ends
//                                                                  as completed
//   settling             begin_reconnect, the session's end        no timer
//
// A binding that leaves the line held arms the quiet timer, so "/new" on a service that sends no
// "resume_complete" does not hold the line for good. A lost connection holds the line, whatever
// the state, until its reconnect begins.
//
// The line let out while awaiting a binding lets a query go out before the binding. The service
// then replays the history and answers the query after it; without "resume_complete", the answer
// can arrive within the replay's quiet time and be taken for history, and the query's turn would
// wait for an end that was already shown. Nothing in a message names its turn, so the history's
// turns tell them apart: a replayed turn opens with the user's side (a "user_message", or the
// user's answer to a question) and closes with a turn end (a terminal message, or "turn_state"
// idle), while the reply to the query opens with the agent's side, since the query is not echoed.
// So, in a replay that began with a query in flight, content after a turn end (or at the history's
// start) with no user's side before it, closed by a turn end, is that query's reply: its turn end
// ends the query's turn. The replay itself goes on: its messages stay history, so no replayed
// question is answered and no replayed answer counts as the reply before that turn end.
// Where the rule guesses wrong it ends the turn early rather than never: a history that begins
// with the agent's side (or replays no user's side) ends the query's turn at its first turn end.
// Not told apart by the rule: a reply that continues a replayed turn that has no end of its own
// (its end taken for that turn's), a reply that asks a question and awaits its answer inside the
// replay (shown as history, not answered), and a service that replays the query itself before the
// reply. Each leaves the query's turn open after a replay that held a turn end not given to the
// query, so the settle timer bounds the wait: a live message after the replay shows that the
// service is still at work on the query (a service at work streams thinking, steps or tool lines
// before its answer; its "heartbeat" frames are dropped by the client and never get here), and the
// turn then waits for its own end as any other; with nothing live for 10 s the turn ends as
// completed (the one-shot run ends as after its turn, the shell's line comes back). So a reply
// that shows nothing for 10 s after such a replay is cut: the one-shot run ends without it, the
// shell shows it when it comes. The 10 s outlast the pause of a service that answers a few seconds
// after its replay without showing work first, and bound the wait of one whose reply was taken
// for history.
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

void DriverState::cancel_late_reply_settle() {
    nb::object task = std::move(late_reply_settle_task);
    late_reply_settle_task = nb::none();
    if (task.is_valid() && !task.is_none() && !py::truthy(task.attr("done")())) task.attr("cancel")();
}

void DriverState::start_replay() {
    replay_gate = ReplayGate::kReplaying;
    replay_user_visible_seen = false;
    replay_terminal_boundary_seen = false;
    replayed_turns = turn_in_progress ? ReplayedTurns::kBetweenTurns : ReplayedTurns::kNoQueryInFlight;
    replayed_reply_visible = false;
    replay_held_unclaimed_turn_end = false;
    prompt_ready_event.attr("clear")();
    renderer.attr("set_live_status_enabled")(false);
}

void DriverState::release_prompt_after_replay() {
    // The query's reply may have been taken for the replayed turn whose end it brought: its turn
    // ends unless something live shows that the service is still at work on it.
    if (replaying() && turn_in_progress && replay_held_unclaimed_turn_end) {
        cancel_late_reply_settle();
        late_reply_settle_task =
            start_task(end_turn_when_settled(self()), "end_turn_when_settled", "late-reply-settle");
    }
    renderer.attr("flush_pending_historical_asks")();
    replay_gate = ReplayGate::kOpen;
    replay_user_visible_seen = false;
    replay_terminal_boundary_seen = false;
    replayed_turns = ReplayedTurns::kNoQueryInFlight;
    replay_held_unclaimed_turn_end = false;
    replay_last_message_ts.reset();
    prompt_ready_event.attr("set")();
    renderer.attr("set_live_status_enabled")(base_live_status_enabled);
}

bool DriverState::replayed_turn_ends_reply(TurnPart part, bool user_visible) {
    using T = ReplayedTurns;
    switch (part) {
        case TurnPart::kUsersSide:
            if (replayed_turns != T::kNoQueryInFlight) replayed_turns = T::kInReplayedTurn;
            return false;
        case TurnPart::kContent:
            if (replayed_turns == T::kBetweenTurns) {
                replayed_turns = T::kUnopened;
                replayed_reply_visible = false;
            }
            if (replayed_turns == T::kUnopened && user_visible) replayed_reply_visible = true;
            return false;
        case TurnPart::kTurnEnd: {
            const bool reply_ended = replayed_turns == T::kUnopened;
            // The query's turn is over: what the replay brings next ends nothing.
            if (reply_ended)
                replayed_turns = T::kNoQueryInFlight;
            else if (replayed_turns != T::kNoQueryInFlight)
                replay_held_unclaimed_turn_end = true;
            if (replayed_turns == T::kInReplayedTurn) replayed_turns = T::kBetweenTurns;
            return reply_ended;
        }
        case TurnPart::kNeither: return false;
    }
    return false;
}

double DriverState::replay_idle_seconds() const {
    return (replay_terminal_boundary_seen || !replay_user_visible_seen) ? kPromptShellReplayIdleSeconds
                                                                        : kPromptShellReplayHardIdleSeconds;
}

void DriverState::start_release_timer(double idle_seconds) {
    const double started_at = nb::cast<double>(loop.attr("time")());
    replay_last_message_ts = started_at;
    cancel_replay_idle_release();
    replay_idle_release_task =
        start_task(release_when_idle(self(), idle_seconds, started_at), "release_when_idle", "replay-idle-release");
}

void DriverState::arm_replay_idle_release() {
    if (replaying()) start_release_timer(replay_idle_seconds());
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
    // A newer message re-armed the timer, or the replay (or the hold) is already over.
    if (!s->replay_last_message_ts || *s->replay_last_message_ts != started_at) co_return;
    switch (s->replay_gate) {
        case ReplayGate::kOpen: break;
        case ReplayGate::kAwaitingBinding:
            // A connection silent for long: the line goes out as for a fresh session, and a binding
            // that comes later still starts the replay of its history.
            s->replay_last_message_ts.reset();
            s->prompt_ready_event.attr("set")();
            s->renderer.attr("set_live_status_enabled")(s->base_live_status_enabled);
            break;
        case ReplayGate::kReplaying:
        case ReplayGate::kHeldWithoutReplay: s->release_prompt_after_replay(); break;
    }
}

Task<void> end_turn_when_settled(StatePtr s) {
    try {
        co_await cli::sleep(kLateReplySettleSeconds);
    } catch (nb::python_error& e) {
        if (e.matches(py::import("asyncio").attr("CancelledError"))) co_return;
        throw;
    }
    if (s->exit_scheduled) co_return;
    s->late_reply_settle_task = nb::none();
    if (s->turn_in_progress) s->end_turn(false);
}

void DriverState::begin_reconnect(bool expect_history) {
    binding_notice_pending = true;
    replay_gate = expect_history ? ReplayGate::kAwaitingBinding : ReplayGate::kHeldWithoutReplay;
    replayed_turns = ReplayedTurns::kNoQueryInFlight;
    replay_held_unclaimed_turn_end = false;
    replay_user_visible_seen = false;
    replay_terminal_boundary_seen = false;
    replay_last_message_ts.reset();
    turn_in_progress = false;
    query_complete_event.attr("set")();
    prompt_ready_event.attr("clear")();
    cancel_replay_idle_release();
    cancel_late_reply_settle();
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
