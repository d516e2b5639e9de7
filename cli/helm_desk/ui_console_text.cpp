/*
 * Strips control characters from text and escapes its markup, prints markup with emoji and
 * highlighting off, and asks for one line through Rich's Prompt.
 */
#include "cli/helm_desk/ui_console_text.hpp"

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"

namespace cli::helm_desk {

nb::str markup_safe(nb::handle text) { return text::escape_markup(text::strip_control(py::str(text))); }

void print_markup(nb::handle console, nb::handle markup) {
    console.attr("print")(markup, nb::arg("emoji") = false, nb::arg("highlight") = false);
}

nb::object ask_line(nb::handle prompt, nb::handle default_value) {
    nb::object ask = py::import("rich.prompt").attr("Prompt").attr("ask");
    // A null handle means no default was given; a None default is still passed on.
    if (!default_value.is_valid()) return ask(prompt);
    return ask(prompt, nb::arg("default") = default_value);
}

}  // namespace cli::helm_desk
