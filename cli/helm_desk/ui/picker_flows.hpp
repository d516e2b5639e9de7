// "/resume" without a thread id: offers the stored sessions in the inline picker form when the
// terminal allows, else (or when the form gives nothing) as a numbered list with a prompt.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

// [_pick_saved_session] The chosen thread id, or None. A None user id lists every user's sessions.
Task<nb::object> pick_saved_session(nb::object console, nb::object thread_shelf, nb::str endpoint, nb::object user_id);

// [_pick_saved_session_with_prompt_toolkit] The thread id chosen in the form, or None.
Task<nb::object> pick_with_toolkit_form(nb::object sessions);

}  // namespace cli::helm_desk
