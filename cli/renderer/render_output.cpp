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

namespace {

// What rich changes in a str it prints soft-wrapped without markup: it removes these control
// characters and expands tabs; every other character reaches the output as it is.
bool rich_would_change(nb::handle text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        switch (PyUnicode_READ(kind, data, i)) {
            case '\a':
            case '\b':
            case '\t':
            case '\v':
            case '\f':
            case '\r': return true;
            default: break;
        }
    }
    return false;
}

// A console's base style (rich's `style`), applied to everything it prints: to a Text line by
// line with the line end styled apart, to a ready segment as a whole. A console without the
// attribute has none.
bool has_base_style(nb::handle console) { return !nb::getattr(console, "style", nb::none()).is_none(); }

}  // namespace

void print_verbatim(nb::handle console, nb::handle text) {
    // Read as a rich Text, a line costs a translation per character (slow for non-ASCII text, a
    // caught lookup error each) and a copy per wrapping step; a line rich would leave as it is
    // goes to the console as one ready segment instead: the same bytes, through the console's own
    // buffer, capture and flush, on a console without a base style (the program's consoles have
    // none; a styled one takes rich's own path).
    if (PyUnicode_CheckExact(text.ptr()) && !rich_would_change(text) && !has_base_style(console)) {
        nb::handle segment_module = py::import("rich.segment");
        nb::list segments;
        segments.append(segment_module.attr("Segment")(nb::str(nb::borrow<nb::str>(text) + nb::str("\n"))));
        console.attr("print")(segment_module.attr("Segments")(segments), nb::arg("soft_wrap") = true);
        return;
    }
    console.attr("print")(text, nb::arg("markup") = false, nb::arg("emoji") = false, nb::arg("highlight") = false,
                          nb::arg("soft_wrap") = true);
}

void print_renderable(nb::handle console, nb::handle renderable) { console.attr("print")(renderable); }

bool console_no_color(nb::handle console) { return py::truthy(nb::getattr(console, "no_color", nb::none())); }

}  // namespace cli::renderer
