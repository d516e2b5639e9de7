// Printing rules shared by every renderer concern file.
//
// Service and user text never goes through rich markup parsing: it joins our markup literals as a
// text piece of a StyledLine, or is printed whole as a verbatim line. Control characters
// (escape sequences included) are removed from it first; newline and tab stay.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::renderer {

namespace nb = nanobind;

// One line assembled from our markup literals and service text, as a rich Text: the literals are
// parsed as markup (emoji off), the service pieces are cleaned and never parsed.
//   print_line(console, StyledLine().markup("[bold white]You:[/bold white] ").text(message));
class StyledLine {
public:
    StyledLine();
    StyledLine& markup(const char* literal);
    StyledLine& text(nb::handle value, const char* style = nullptr);
    const nb::object& get() const { return line_; }

private:
    nb::object line_;
};

void print_line(nb::handle console, const StyledLine& line);

// Prints one whole line exactly as given: markup, emoji and highlighting off, no wrapping.
void print_verbatim(nb::handle console, nb::handle text);

// Prints any rich renderable (Panel, Table, Markdown, Text, ...).
void print_renderable(nb::handle console, nb::handle renderable);

// The console's `no_color` attribute; a console without one counts as colour on.
bool console_no_color(nb::handle console);

}  // namespace cli::renderer
