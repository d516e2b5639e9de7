// Small building blocks shared by the event handlers: joining texts, markup that never reads
// emoji codes, inline printing for streamed text, and the one-row preview of service text.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "cli/renderer/render_output.hpp"

namespace cli::renderer {

namespace nb = nanobind;
class StreamRenderer;

// A StyledLine (render_output.hpp) whose pieces may be built at run time and span several lines.
// Service text is never parsed as markup or emoji codes (so "[/x]", a trailing backslash or
// ":memo:" show as typed) and loses its control characters. With a renderer given, every piece
// also passes its plain-output filter.
class RichLine {
public:
    explicit RichLine(StreamRenderer* plain_filter = nullptr);
    RichLine& markup(const std::string& our_markup);
    RichLine& text(nb::handle service_text, const char* style = nullptr);
    RichLine& newline();
    const nb::object& get() const { return line_.get(); }

private:
    StyledLine line_;
    StreamRenderer* filter_;
};

// Streamed text printed where the cursor stands: no line break, no wrapping, no markup or emoji.
void print_inline(nb::handle console, nb::handle text);

// An empty line, which also ends text printed inline.
void print_line_break(nb::handle console);

// rich.panel.Panel; the keyword arguments are applied by the caller through .attr calls.
nb::object panel_class();

// The dim preview row of service text: cleaned, folded to one row and filtered for plain output,
// after three blanks.
nb::object dim_preview_row(StreamRenderer& renderer, nb::handle text);

// Removes `key` from `dict` when it is there.
void drop_key(nb::dict& dict, nb::handle key);

// The value as one line of JSON: keys in their order, ", " and ": ", non-ASCII kept.
nb::str json_line(nb::handle value);

}  // namespace cli::renderer
