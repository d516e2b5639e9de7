/*
 * Helpers shared by the event renderers. RichLine builds one styled Rich line, keeping the
 * caller's markup apart from outside text and, when given a renderer, passing every piece through
 * that renderer's _safe_text. The other helpers print through the console, build panels and dim
 * preview rows, remove dict keys and write JSON lines.
 */
#include "cli/renderer/events/support.hpp"

#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/renderer/render_output.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

// With a null renderer the pieces go in unfiltered.
RichLine::RichLine(StreamRenderer* plain_filter) : filter_(plain_filter) {}

// Markup is the caller's own style tags: it is filtered when a renderer is set, but its control
// characters are kept.
RichLine& RichLine::markup(const std::string& our_markup) {
    const std::string piece = filter_ ? py::utf8(filter_->_safe_text(py::text(our_markup))) : our_markup;
    line_.markup(piece.c_str());
    return *this;
}

// Outside text has control characters removed before any filtering.
RichLine& RichLine::text(nb::handle service_text, const char* style) {
    nb::str piece = text::strip_control(service_text);
    line_.text(filter_ ? filter_->_safe_text(piece) : piece, style);
    return *this;
}

RichLine& RichLine::newline() {
    line_.text(nb::str("\n"));
    return *this;
}

// No line end, and markup, emoji and highlighting are all off, so streamed pieces print as
// received and join on one line.
void print_inline(nb::handle console, nb::handle text) {
    console.attr("print")(text, nb::arg("end") = "", nb::arg("markup") = false, nb::arg("emoji") = false,
                          nb::arg("highlight") = false, nb::arg("soft_wrap") = true);
}

void print_line_break(nb::handle console) { console.attr("print")(); }

nb::object panel_class() { return py::import("rich.panel").attr("Panel"); }

// Control characters are stripped, _single_row_thinking_text is applied, and the row is indented
// three spaces and dimmed.
nb::object dim_preview_row(StreamRenderer& renderer, nb::handle text) {
    nb::str row = renderer._single_row_thinking_text(text::strip_control(text));
    return RichLine(&renderer).text(py::text("   " + py::utf8(row)), "dim").get();
}

// Removing a key that is absent does nothing; only a failed deletion raises.
void drop_key(nb::dict& dict, nb::handle key) {
    if (dict.contains(key) && PyDict_DelItem(dict.ptr(), key.ptr()) < 0) throw nb::python_error();
}

nb::str json_line(nb::handle value) { return json::dumps(value, json::Style::Unicode); }

}  // namespace cli::renderer
