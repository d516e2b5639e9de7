// The plain prompt line: the placeholder and "> " on standard output, one line from standard input.
// The interactive run's input loop and the shell input's plain mode both read through it.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

// One line without blocking the loop: the prompt is written on the loop thread, only
// sys.stdin.readline waits on a daemon thread of its own (a run that ends while it waits exits at
// once), and end of input and the line ending are settled back on the loop thread.
// The line without its trailing CR/LF; EOFError at end of input or when there is no standard input.
// A read that fails with OSError raises an OSError of the same errno whose filename is
// "standard input" (the original as its cause).
Task<nb::object> read_plain_line();

// When `exc` is an OSError without a file name (a failed read of standard input), raises an OSError
// of the same errno whose filename is "standard input", with `exc` as its cause; else returns.
void raise_named_read_failure(nb::handle exc);

}  // namespace cli::helm_desk
