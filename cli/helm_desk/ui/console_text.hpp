// Service text on the rich console: never parsed as markup, no control characters.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::helm_desk {

namespace nb = nanobind;

// `text` (any value, in its str() form) ready to sit inside console markup: control characters
// other than newline and tab removed, markup escaped.
nb::str markup_safe(nb::handle text);

// console.print(markup) with emoji codes and highlighting off, so service text shows as sent.
void print_markup(nb::handle console, nb::handle markup);

// rich's Prompt.ask on its default console; `prompt` is a rich Text (never parsed as markup) or
// one of the program's own markup strings. EOFError reaches the caller once the prompt's line is
// ended, and so does KeyboardInterrupt for a Ctrl+C while it waits (see
// `interrupts_reach_blocking_prompt`).
nb::object ask_line(nb::handle prompt, nb::handle default_value = nb::handle());

}  // namespace cli::helm_desk
