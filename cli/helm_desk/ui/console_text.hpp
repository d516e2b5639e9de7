// The line prompt on rich's console, interruptible by Ctrl+C.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::helm_desk {

namespace nb = nanobind;

// rich's Prompt.ask on its default console; `prompt` is a rich Text (never parsed as markup) or
// one of the program's own markup strings. EOFError reaches the caller once the prompt's line is
// ended, and so does KeyboardInterrupt for a Ctrl+C while it waits (see
// `interrupts_reach_blocking_prompt`).
nb::object ask_line(nb::handle prompt, nb::handle default_value = nb::handle());

}  // namespace cli::helm_desk
