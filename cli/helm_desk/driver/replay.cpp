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
//   replaying            a historical message                      replaying; quiet timer re-armed
//   replaying, held      the quiet timer runs out                  open
//   replaying            60 s since the replay began, history      open (as when it went quiet)
//                        still coming
//   awaiting binding     nothing at all for 3.0 s after connecting awaiting binding; line let out
//   any but lost         "resume_complete"                         open
//
// A binding that leaves the line held arms the quiet timer, so "/new" on a service that sends no
// "resume_complete" does not hold the line for good. A lost connection holds the line until the
// new connection's binding and replay let it out: no timer of the old connection lets it out during
// the reconnect's back-off, and a line is never sent on the closed connection.
//
// The turn of a query in flight as a replay begins. The line let out while awaiting a binding lets
// a query go out before the binding; the service then replays the history and answers the query
// after it. Nothing in a message names its turn, so the shape of the history tells the reply from
// it:
// - "resume_complete" is the border: what came before it is history, what comes after it is live.
//   The query's turn ends at its own end, its time-out or the idle finish; no timer of the replay
//   ends it.
// - Without it, a replayed turn opens with the user's side (a "user_message", or the user's answer
//   to a question) and closes with a turn end (a terminal message, or "turn_state" idle); the reply
//   opens with the agent's side, since the query is not echoed. An agent-only stretch (content at
//   the history's start or after a turn end, with no user's side first) is the query's reply only
//   if no user's side follows it in the replay, so its turn end ends the query's turn only once the
//   replay has gone quiet without one: a greeting turn, or a replay cut to a turn's last lines, is
//   followed by the user's side of the next turn.
// - An agent-only stretch still open when the replay goes quiet began after the history's last turn
//   end: it is the reply under way, and the turn ends at its own end, however long it pauses.
// - A replay that goes quiet inside a replayed turn (a user's side, no end of its own yet) leaves
//   it open whether the service is still at work on that turn or on the query: the query's turn
//   waits for something live, and with nothing live for 10 s it ends without its own end, saying so
//   with the idle finish's notice (the one-shot run takes the idle finish's outcome). Anything live
//   stops that wait: the turn then ends at its own end; in a one-shot run, only what is the query's
//   (below).
// - A replay that goes quiet right after a replayed turn's end leaves the reply yet to come, or
//   taken for the rest of that turn (a reply whose end came inside the replay right after a turn
//   with no end of its own looks the same): the query's turn waits for something live as above, for
//   30 s, and then ends the same way. What that turn showed counts as the reply shown only when
//   the turn opened with the query's own text (its user's message, stripped, is the query): the
//   one-shot run then ends as its idle finish does after an answer (status 0). A turn opened by
//   another text is history alone, whatever it showed: the one-shot run ends as after the bounded
//   wait, "No final answer received." (status 1), never with an old answer taken for the new one.
//   The same holds for what a turn still open showed (the 10 s wait above). A reply that shows
//   nothing live for 30 s after such a replay is cut.
// - With a query in flight, a replay that goes quiet on a question (an ask message called, with no
//   answer, turn end or other content after it) leaves the service waiting for its answer, whatever
//   turn it belongs to: it is asked as a live question (answered by itself in a non-interactive
//   run), and once the answer is out the turn waits for something live for 30 s, as above; what
//   follows the answer is the reply.
// - A replay still coming 60 s after it began (kReplayBoundSeconds) ends as if it had gone quiet:
//   the line and a query held at the gate go out, a piped "/exit" behind them then takes effect.
//   Nothing marks where the history stops, so the session follows the turns of what comes after
//   (OverrunTurn) until the stream goes quiet for the hard quiet time: a user's message with
//   another text than the one-shot query (any text, in an interactive session, which keeps no
//   query's text) opens a turn of the history, and the query's turn ends there as after the
//   bounded wait (the one-shot run with status 1); what such a turn shows, and the rest of a turn
//   of another text the replay stopped in, is never the one-shot query's reply, and is shown as
//   history (its questions held, never asked).
// - A one-shot run follows the turns after a replay that went quiet as well (and after the stream
//   above went quiet), for as long as its connection lasts, so that its answer is its own turn's:
//   - a turn the replay left open (its user's message of another text) stays the history's until
//     it ends, at its end marker (an end marker right after it is its own too) or at the next
//     user's message, however late its rest comes;
//   - a user's message whose text the replay showed opens a turn of the history (the history sent
//     again, with or without a new binding);
//   - the query's own text, or the first other user's message (the query's echo, however the
//     service spells it), opens the query's turn, and so does the agent's side after a turn's end
//     with no echo; a user's message of another text once that turn has shown the agent's side
//     opens another turn, which ends the query's turn there, and nothing of it is shown;
//   - while only the history comes, the query's turn waits for its own as after a replay that went
//     quiet: 10 s while the history's turn is open, 30 s after its end.
//   The echo and a user's message are never the answer: the run succeeds only when its own turn
//   showed one.
// Replayed messages stay history whatever the rule decides: no replayed question that the replay
// itself closed is answered, and a replayed answer counts as output only once the reply it belongs
// to has ended the query's turn.
// Not told apart: a history of the agent's side only (a greeting turn and nothing after it: taken
// for the reply, so the query's turn ends once the replay has gone quiet), an earlier turn whose
// user's message had the query's text (taken for the query's own), and, in a one-shot run, a turn
// of the history that the replay did not show, sent after the replay went quiet (taken for the
// query's echo and its reply).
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

void DriverState::cancel_bounded_turn_end() { cancel_task(bounded_turn_end_task); }

void DriverState::start_replay() {
    // A replay that starts over on the same connection keeps its bound: rebinding does not extend it.
    const std::optional<double> began = replaying() ? replay.started_at : std::optional<double>(loop_time());
    replay_gate = ReplayGate::kReplaying;
    replay = ReplayProgress::begun(turn_in_progress);
    replay.started_at = began;
    overrun_turn = OverrunTurn::kNone;
    prompt_ready_event.attr("clear")();
    reconnect_budget.held();
    renderer.attr("set_live_status_enabled")(false);
}

void DriverState::release_prompt_after_replay(ReplayEnd how) {
    reconnect_budget.ready(loop_time());
    if (replaying() && turn_in_progress && how != ReplayEnd::kResumeComplete) {
        if (replay.question_open()) {
            ask_question_after_replay();
        } else {
            switch (replay.query_turn_after_quiet()) {
                case QueryTurnAfterReplay::kGoesOn: break;
                case QueryTurnAfterReplay::kEnded:
                    if (replay.reply_visible()) saw_user_visible_output = true;
                    end_turn(false);
                    break;
                case QueryTurnAfterReplay::kBoundedWait:
                    start_bounded_turn_end(kBoundedTurnEndSeconds, replay.open_turn_answered());
                    break;
                case QueryTurnAfterReplay::kQuietWait:
                    start_bounded_turn_end(kQuietAfterReplayedTurnSeconds, replay.ended_turn_answered());
                    break;
            }
        }
    }
    // No border was marked: what follows is read by its turns, from the turn the replay stopped in.
    if (replaying() && (how == ReplayEnd::kBound || (how == ReplayEnd::kQuiet && one_shot_run()))) {
        overrun_streaming = how == ReplayEnd::kBound;
        if (replay.question_open() && turn_in_progress) {
            // Asked as a live question: what follows its answer is the reply.
            overrun_turn = OverrunTurn::kQuerys;
            overrun_query_turn_shown = false;
        } else if (replay.users_turn_open()) {
            overrun_turn = replay.users_turn_tied() ? OverrunTurn::kQuerys : OverrunTurn::kHistorys;
            overrun_query_turn_shown = replay.open_turn_answered();
        } else {
            // The agent's side the replay stopped in is the query's only with the query in flight: a
            // query held at the gate went out after it, so its echo still opens its turn.
            overrun_turn = replay.agents_turn_open() ? OverrunTurn::kQuerys : OverrunTurn::kBetweenTurns;
            overrun_query_turn_shown = replay.agents_turn_open() && turn_in_progress;
        }
        overrun_last_message_at = loop_time();
    }
    replay_question = nb::none();
    renderer.attr("flush_pending_historical_asks")();
    replay_gate = ReplayGate::kOpen;
    replay = ReplayProgress();
    prompt_ready_event.attr("set")();
    renderer.attr("set_live_status_enabled")(base_live_status_enabled);
}

void DriverState::start_bounded_turn_end(double seconds, bool reply_shown) {
    cancel_bounded_turn_end();
    bounded_turn_reply_shown = reply_shown;
    bounded_turn_end_task =
        start_task(end_turn_unless_live(self(), seconds, reply_shown), "end_turn_unless_live", "bounded-turn-end");
}

void DriverState::restart_bounded_turn_end(double seconds) {
    start_bounded_turn_end(seconds, bounded_turn_reply_shown);
}

void DriverState::ask_question_after_replay() {
    // Asked live, it is not shown again among the replay's held questions.
    nb::object message_id = py::str(py::get(replay_question, wire::key::kMessageId, nb::str("")));
    if (py::truthy(message_id)) renderer.attr("_pending_historical_asks").attr("pop")(message_id, nb::none());
    cancel_task(replayed_question_task);
    replayed_question_task =
        start_task(ask_replayed_question(self(), replay_question), "ask_replayed_question", "replayed-question");
}

void DriverState::start_release_timer(double idle_seconds) {
    const double started_at = nb::cast<double>(loop.attr("time")());
    replay.quiet_since = started_at;
    cancel_replay_idle_release();
    bool at_bound = false;
    if (replaying() && replay.started_at) {
        const double left = std::max(*replay.started_at + kReplayBoundSeconds - started_at, 0.0);
        if (left < idle_seconds) {
            idle_seconds = left;
            at_bound = true;
        }
    }
    replay_idle_release_task = start_task(release_when_idle(self(), idle_seconds, started_at, at_bound),
                                          "release_when_idle", "replay-idle-release");
}

void DriverState::arm_replay_idle_release() {
    if (replaying()) start_release_timer(replay.quiet_seconds());
}

void DriverState::watch_opened_connection() {
    // A binding or a replayed message since the reconnect began has armed the quiet timer already.
    if (event_is_set(prompt_ready_event) || replay.quiet_since) return;
    start_release_timer(kPromptShellReplayHardIdleSeconds);
}

void DriverState::hold_for_lost_connection() {
    lost_connection_generation += 1;
    overrun_turn = OverrunTurn::kNone;
    replay_gate = ReplayGate::kConnectionLost;
    replay = ReplayProgress();
    prompt_ready_event.attr("clear")();
    cancel_replay_idle_release();
}

Task<void> release_when_idle(StatePtr s, double idle_seconds, double started_at, bool at_bound) {
    const bool slept = co_await sleep_unless_cancelled(idle_seconds);
    if (!slept) co_return;
    if (s->exit_scheduled) co_return;
    // A newer message re-armed the timer, or the replay (or the hold) is already over.
    if (!s->replay.quiet_since || *s->replay.quiet_since != started_at) co_return;
    switch (s->replay_gate) {
        case ReplayGate::kOpen:
        case ReplayGate::kConnectionLost: break;
        case ReplayGate::kAwaitingBinding:
            // A connection silent for long: the line goes out as for a fresh session, and a binding
            // that comes later still starts the replay of its history.
            s->replay.quiet_since.reset();
            s->prompt_ready_event.attr("set")();
            s->reconnect_budget.ready(loop_time());
            s->renderer.attr("set_live_status_enabled")(s->base_live_status_enabled);
            break;
        case ReplayGate::kReplaying:
            s->release_prompt_after_replay(at_bound ? ReplayEnd::kBound : ReplayEnd::kQuiet);
            break;
        case ReplayGate::kHeldWithoutReplay: s->release_prompt_after_replay(); break;
    }
}

Task<void> end_turn_unless_live(StatePtr s, double seconds, bool reply_shown) {
    const bool slept = co_await sleep_unless_cancelled(seconds);
    if (!slept) co_return;
    if (s->exit_scheduled) co_return;
    s->bounded_turn_end_task = nb::none();
    if (!s->turn_in_progress) co_return;
    if (reply_shown) s->saw_user_visible_output = true;
    s->end_turn(false);
    s->turn_ended_without_its_end = true;
}

void DriverState::begin_reconnect(bool expect_history) {
    lost_connection_generation += 1;
    reconnect_budget.opening();
    overrun_turn = OverrunTurn::kNone;
    binding_notice_pending = true;
    replay_gate = expect_history ? ReplayGate::kAwaitingBinding : ReplayGate::kHeldWithoutReplay;
    replay = ReplayProgress();
    turn_in_progress = false;
    query_complete_event.attr("set")();
    prompt_ready_event.attr("clear")();
    cancel_replay_idle_release();
    cancel_bounded_turn_end();
    bounded_turn_reply_shown = false;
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
