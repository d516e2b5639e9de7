// Terminal output through the host's current sys.stdout / sys.stderr objects. Never use C stdio or
// iostreams: prompt_toolkit replaces sys.stdout while a prompt is up, and mixing would reorder lines.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

namespace cli::console_io {

namespace nb = nanobind;

// The current sys.stdout / sys.stderr objects (looked up on every call).
nb::object stdout_stream();
nb::object stderr_stream();

// sys.stdout.write(text) then flush().
void write_out(nb::handle text);
void write_out(std::string_view utf8);
// Writes text and a newline, then flushes.
void print_line(nb::handle text);
void print_line(std::string_view utf8);
void write_err(std::string_view utf8);

// A warning: "orvelo: " + text on its own line of standard error, with control characters and
// escape sequences removed (the text may quote the service). A warning never ends the program: a
// missing, closed or broken standard error drops it.
void warn(nb::handle text);

}  // namespace cli::console_io
