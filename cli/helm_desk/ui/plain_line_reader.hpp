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

// The lines standard input holds now and nobody has read, taken without waiting, each without its
// line ending: a pipe's or a file's rest (what sys.stdin has read ahead included; a last line
// without its end too), or the lines a terminal in its line mode has ready (only while the process
// is its foreground job: a read from the background would stop it). For a session that ends with
// them unread. Nothing while a read of the plain line reader is under way (its thread holds the
// stream, and whatever comes now is its line), nothing from a terminal read key by key, nothing
// from a pipe the host cannot read without waiting (Windows). At most the whole lines within the
// first kMostReadAheadBytes characters, which a stream without end (`yes |`) would otherwise never
// stop giving; `more_unread` says that standard input held more than that (a line the bound cuts
// is not taken, as the rest is not).
struct StandardInputRest {
    nb::list lines;
    bool more_unread = false;
};
StandardInputRest lines_standard_input_holds();
inline constexpr Py_ssize_t kMostReadAheadBytes = 64 * 1024;

// When `exc` is an OSError without a file name (a failed read of standard input), raises an OSError
// of the same errno whose filename is "standard input", with `exc` as its cause; else returns.
void raise_named_read_failure(nb::handle exc);

}  // namespace cli::helm_desk
