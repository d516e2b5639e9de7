/*
 * Reads agent message dicts for the turn-completion rules, waits on asyncio events for a turn to
 * end, and binds both for Python. Each reading normalises the raw type once through
 * wire::normalize_message_type and sorts it by the wire type sets. The single-answer helpers are
 * views of message_roles. The waits keep no state of their own: they poll the running loop's clock
 * and the events they are given, and the bindings convert Python arguments before any coroutine
 * starts.
 */
#include "cli/helm_desk/driver/rules.hpp"

#include <algorithm>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/helm_desk/front/front.hpp"

namespace cli::helm_desk::driver {

nb::str normalize_message_type(nb::handle raw_type) {
    return wire::normalize_message_type(raw_type, py::interned("")).text;
}

MessageRoles message_roles(nb::handle msg, bool plain_output) {
    // Only this overload checks that msg is a dict; the three-argument one does no such check.
    if (!py::is_dict(msg)) raise(PyExc_TypeError, "msg must be a dict");
    return message_roles(msg, py::get(msg, wire::key::kType), plain_output);
}

MessageRoles message_roles(nb::handle msg, nb::handle raw_type, bool plain_output) {
    using wire::MessageType;
    const MessageType t = wire::normalize_message_type(raw_type, py::interned("")).type;
    // Terminal and metadata-only types count as neither activity nor a visible reply, whatever the
    // output mode.
    if (wire::kTerminalTypes.contains(t) || wire::kMetadataOnlyTypes.contains(t)) return {false, false};
    const bool progress = wire::kProgressTypes.contains(t);
    // Outside plain output, every non-progress type counts both as activity and as a visible
    // reply.
    if (!plain_output) return {!progress, !progress};
    bool visible = false;
    if (t == MessageType::kAgentMessage || t == MessageType::kFileMonitor) {
        visible = true;
    } else if (wire::kCommentaryStreamTypes.contains(t)) {
        // Plain output shows a commentary stream only once it is whole.
        nb::str phase_text = py::str_or(py::get(msg, wire::key::kPhase));
        // A commentary stream is shown only when its phase text equals the complete value; any
        // other phase text is not shown.
        visible = phase_text.equal(py::interned(wire::value::kPhaseComplete));
    }
    return {!progress, visible};
}

bool message_counts_as_completion_activity(nb::handle msg) { return message_roles(msg, false).completion_activity; }

bool message_is_user_visible_output(nb::handle msg, bool plain_output) {
    return message_roles(msg, plain_output).user_visible_output;
}

namespace {
using wire::MessageType;
// The conversation's content (carries_the_conversation); every other type carries nothing.
constexpr wire::TypeSet kConversationTypes{
    MessageType::kUserMessage,     MessageType::kAgentMessage, MessageType::kToolCompleted,
    MessageType::kStepCompleted,   MessageType::kMcpMessage,   MessageType::kSkillMessage,
    MessageType::kSubagentMessage, MessageType::kAskMessage,   MessageType::kRecommendedQuestions,
    MessageType::kCollectionPlan,  MessageType::kFileMonitor};
// ... of which these are a sign of work while their call is "called" or "running".
constexpr wire::TypeSet kCallTypes{MessageType::kMcpMessage, MessageType::kSkillMessage, MessageType::kSubagentMessage};
}  // namespace

bool carries_the_conversation(wire::MessageType type, nb::handle msg) {
    if (!kConversationTypes.contains(type)) return false;
    // Types outside the call set carry the conversation whatever their status; a call carries
    // unless its status reads called or running.
    if (!kCallTypes.contains(type)) return true;
    const nb::str status = py::str_or(py::get(msg, wire::key::kStatus));
    return !status.equal(py::interned(wire::value::kStatusCalled)) &&
           !status.equal(py::interned(wire::value::kStatusRunning));
}

bool event_is_set(nb::handle event) { return py::truthy(event.attr("is_set")()); }

double loop_time() { return nb::cast<double>(py::import("asyncio").attr("get_running_loop")().attr("time")()); }

namespace {
// Sleeps up to `seconds`, waking as soon as `event` is set (the check that follows sees it).
Task<void> sleep_unless_set(nb::object event, double seconds) {
    nb::handle asyncio = py::import("asyncio");
    try {
        // wait_for raises TimeoutError when the time runs out, which only means the event stayed
        // unset; any other error, cancellation included, propagates.
        co_await py_await(asyncio.attr("wait_for")(event.attr("wait")(), seconds));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
    }
}
}  // namespace

Task<nb::object> wait_for_query_completion(nb::object query_complete_event, double timeout_seconds,
                                           double idle_finish_seconds, bool allow_idle_finish,
                                           nb::object saw_completion_activity, nb::object last_activity_at) {
    // A negative time-out is clamped to zero, so a first pass with the event unset already returns
    // timeout.
    const double deadline = loop_time() + std::max(timeout_seconds, 0.0);
    while (true) {
        // The event is checked before the deadline, so a turn that completed just as time ran out
        // still reads completed.
        if (event_is_set(query_complete_event)) co_return nb::str("completed");
        const double now = loop_time();
        if (now >= deadline) co_return nb::str("timeout");
        // Idle finish needs it allowed, a positive idle time, some activity seen, and that much
        // time since the last activity: with an idle time of 5.0 and the last activity at 12.0, it
        // fires from 17.0 on.
        if (allow_idle_finish && idle_finish_seconds > 0 && py::truthy(saw_completion_activity()) &&
            now - nb::cast<double>(py::import("builtins").attr("float")(last_activity_at())) >= idle_finish_seconds)
            co_return nb::str("idle_finish");
        // Sleeps at most 0.25 s and never past the deadline: with 0.1 s left it sleeps 0.1 s, and
        // it wakes early if the event is set.
        co_await sleep_unless_set(query_complete_event, std::min(0.25, deadline - now));
    }
}

Task<void> wait_event_or_stop(nb::object event, nb::object stop_event, double timeout_seconds) {
    // Polls every 0.05 s; with the default infinite time-out, only the two events end this wait.
    const double deadline = loop_time() + std::max(timeout_seconds, 0.0);
    while (!event_is_set(event) && !event_is_set(stop_event) && loop_time() < deadline) co_await cli::sleep(0.05);
}

Task<void> wait_for_interactive_turn_completion(nb::object query_complete_event, nb::object stop_event) {
    while (!event_is_set(stop_event) && !event_is_set(query_complete_event)) co_await cli::sleep(0.05);
}

namespace {
double seconds_arg(nb::handle v, const char* name) {
    // Booleans pass and become 0.0 or 1.0 through Python's float; None, which the bindings let
    // through, raises TypeError here.
    if (!py::is_number(v) && !py::is_bool(v)) raise(PyExc_TypeError, std::string(name) + " must be a number");
    return nb::cast<double>(py::import("builtins").attr("float")(v));
}
}  // namespace

void bind_rules(nb::module_& m) {
    m.def(
        "_normalize_message_type", [](nb::object raw_type) { return normalize_message_type(raw_type); },
        "A message's raw \"type\" value as text: \"\" when false or missing, aliases folded.",
        nb::arg("raw_type").none());
    m.def(
        "_message_counts_as_completion_activity",
        [](nb::object msg, nb::object) { return message_counts_as_completion_activity(msg); },
        "True when the message shows the turn is making progress.", nb::arg("msg").none(), nb::kw_only(),
        nb::arg("plain_output").none());
    m.def(
        "_message_is_user_visible_output",
        [](nb::object msg, nb::object plain_output) {
            // plain_output is read by Python truthiness, so None means not plain.
            return message_is_user_visible_output(msg, py::truthy(plain_output));
        },
        "True when the message shows the user a reply.", nb::arg("msg").none(), nb::kw_only(),
        nb::arg("plain_output").none());
    def_coroutine(
        m, "_wait_for_query_completion",
        [](nb::object event, nb::object timeout_seconds, nb::object idle_finish_seconds, nb::object allow_idle_finish,
           nb::object saw_completion_activity, nb::object last_activity_at) {
            // Argument types are checked before any waiting starts.
            const double timeout = seconds_arg(timeout_seconds, "timeout_seconds");
            const double idle = seconds_arg(idle_finish_seconds, "idle_finish_seconds");
            // allow_idle_finish is read by truthiness, while the two callables are kept and called
            // on each pass of the wait loop.
            return wait_for_query_completion(std::move(event), timeout, idle, py::truthy(allow_idle_finish),
                                             std::move(saw_completion_activity), std::move(last_activity_at));
        },
        "Waits for the end of a one-shot turn: \"completed\", \"timeout\" or \"idle_finish\".",
        nb::arg("query_complete_event"), nb::kw_only(), nb::arg("timeout_seconds").none(),
        nb::arg("idle_finish_seconds").none(), nb::arg("allow_idle_finish").none(),
        nb::arg("saw_completion_activity").none(), nb::arg("last_activity_at").none());
    def_coroutine(m, "_wait_for_interactive_turn_completion", &wait_for_interactive_turn_completion,
                  "Waits until the turn completes or the session stops.", nb::arg("query_complete_event"),
                  nb::arg("stop_event"));
}

}  // namespace cli::helm_desk::driver
