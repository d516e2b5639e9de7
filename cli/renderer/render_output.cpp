#include "cli/renderer/render_output.hpp"

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"

namespace cli::renderer {

StyledLine::StyledLine() : line_(py::import("rich.text").attr("Text")()) {}

StyledLine& StyledLine::markup(const char* literal) {
    line_.attr("append_text")(
        py::import("rich.text").attr("Text").attr("from_markup")(literal, nb::arg("emoji") = false));
    return *this;
}

StyledLine& StyledLine::text(nb::handle value, const char* style) {
    if (style)
        line_.attr("append")(text::strip_control(value), nb::arg("style") = style);
    else
        line_.attr("append")(text::strip_control(value));
    return *this;
}

void print_line(nb::handle console, const StyledLine& line) {
    console.attr("print")(line.get(), nb::arg("emoji") = false, nb::arg("highlight") = false);
}

void print_verbatim(nb::handle console, nb::handle text) {
    console.attr("print")(text, nb::arg("markup") = false, nb::arg("emoji") = false,
                          nb::arg("highlight") = false, nb::arg("soft_wrap") = true);
}

void print_renderable(nb::handle console, nb::handle renderable) {
    console.attr("print")(renderable);
}

bool console_no_color(nb::handle console) {
    return py::truthy(nb::getattr(console, "no_color", nb::none()));
}

}  // namespace cli::renderer
