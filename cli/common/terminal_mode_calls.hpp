// The one way the program sets a terminal's modes, shared by what reads keys (the prompt line and
// the key watch) and by what ends the process (which gives the modes back).
#pragma once

#include <nanobind/nanobind.h>

namespace cli {

namespace nb = nanobind;

// Host calls, in order, that set `modes` (as termios.tcgetattr gives them) on `fd` with SIGTTOU
// blocked on the calling thread, so that a job outside the foreground changes them instead of being
// stopped or failing. Host calls only, as an ending of the process runs them (on any thread, while
// the interpreter finalizes). SIGTTOU is left unblocked after: nothing else in the program blocks it.
// POSIX only (termios).
nb::list mode_setting_calls(nb::handle fd, nb::handle modes);

// The process's group is the foreground group of the terminal on `fd`: the terminal's modes are the
// program's to set only then (a job in the background leaves them to the foreground job). POSIX only.
bool runs_in_foreground(nb::handle fd);

}  // namespace cli
