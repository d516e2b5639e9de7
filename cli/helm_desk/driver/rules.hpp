// Turn completion rules: which agent messages count as progress or as a visible reply, and the two
// waits for the end of a turn (one-shot with deadline and idle finish, interactive).
#pragma once
#include <limits>

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"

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
