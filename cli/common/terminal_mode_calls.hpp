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

// What the process leaves behind may set the modes of the terminal on `fd`: in the foreground, and
// in the background of a job no shell manages: one started with SIGTTOU ignored (no job control for
// it, where the terminal itself lets a change through), or one whose shell has gone (its parent no
// longer a process of the same session in another group), for which nobody else will give the
// terminal back. While a job-control shell is there, the modes are its foreground job's. A job
// started through a wrapper in its own group (the wrapper its parent) counts as one whose shell has
// gone. POSIX only.
bool may_leave_terminal_modes(nb::handle fd);

}  // namespace cli
