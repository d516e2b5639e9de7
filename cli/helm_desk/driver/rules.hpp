// Turn completion rules: which agent messages count as progress or as a visible reply, which carry
// the conversation, and the two waits for the end of a turn (one-shot with deadline and idle
// finish, interactive).
#pragma once
#include <limits>

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"
#include "cli/common/wire_vocabulary.hpp"

namespace cli::helm_desk::driver {
namespace nb = nanobind;

// Raw "type" value -> text; false/missing -> "", ask and collection-plan aliases folded
// (wire::normalize_message_type, the renderer's normalisation with its own missing text).
nb::str normalize_message_type(nb::handle raw_type);

bool message_counts_as_completion_activity(nb::handle msg);
bool message_is_user_visible_output(nb::handle msg, bool plain_output);

// Both answers for one message, from one reading of its type (the receive loop asks per message).
struct MessageRoles {
    bool completion_activity;
    bool user_visible_output;
};
MessageRoles message_roles(nb::handle msg, bool plain_output);
// The same for a message dict whose "type" value the caller has already read.
MessageRoles message_roles(nb::handle msg, nb::handle raw_type, bool plain_output);

// A live message `msg` whose type (its other spellings folded) is `type` carries the conversation:
// a user's message, the agent's reply, the result of a tool, step, call, skill or sub-agent, a
// question, a plan, suggested questions, a file. A service can send anything else on every
// connection it then closes, so nothing else carries: the connection setting itself up (a binding,
// "config", a title, a replay's end), the state of a turn (a "turn_state", a heartbeat, a turn's end
// with no reply of its own, a sign of work: thinking, commentary, a step or tool started or under
// way, a call still "called" or "running"), the service's word of its own failure ("error_update"),
// and what the program cannot read as the agent's (a type it does not know, or none; a frame that is
// not JSON). So a long turn that shows only signs of work, on connections each lost within the
// longest back-off, counts against the reconnect budget; one that shows a result renews it.
bool carries_the_conversation(wire::MessageType type, nb::handle msg);

// Returns "completed", "timeout" or "idle_finish".
Task<nb::object> wait_for_query_completion(nb::object query_complete_event, double timeout_seconds,
                                           double idle_finish_seconds, bool allow_idle_finish,
                                           nb::object saw_completion_activity, nb::object last_activity_at);
Task<void> wait_for_interactive_turn_completion(nb::object query_complete_event, nb::object stop_event);

// Waits until `event` or `stop_event` is set, or `timeout_seconds` have passed on the loop clock.
Task<void> wait_event_or_stop(nb::object event, nb::object stop_event,
                              double timeout_seconds = std::numeric_limits<double>::infinity());

// True when `event` (an asyncio.Event) is set.
bool event_is_set(nb::handle event);
// The running loop's monotonic clock.
double loop_time();

void bind_rules(nb::module_& m);
}  // namespace cli::helm_desk::driver
