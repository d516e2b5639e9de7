// How the program ends when the world around it goes away: its standard output's reader left, or a
// terminating signal (SIGTERM, SIGHUP) arrived.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::helm_desk {

namespace nb = nanobind;

// Standard output is gone (its reader closed the pipe): nothing the run still does can be seen.
// Ends the process at once, without a traceback, as a pipeline writer does when its reader leaves:
// status 141 (128 + SIGPIPE, what a shell reports for such a writer; 1 on Windows).
[[noreturn]] void end_for_closed_output();

// Gives every rich console `console` the closed-output ending above in place of rich's own (which
// raises SystemExit from inside whatever task was printing).
void end_at_closed_output(nb::handle console);

// SIGTERM and SIGHUP, where the host has them and nothing else (nohup, a parent) set their handling:
// the live regions are taken down and the terminal given back as it was when the handlers were
// installed (its modes, bracketed paste off, the cursor shown: the line editor and the question
// form change them until they end, which they do not when a signal ends the process), then the
// process ends by that same signal (a shell reports 128 + its number). Call on the main thread
// before the session starts; returns what it replaced, for restore_signal_handlers once the
// session is over.
nb::list install_terminating_signal_handlers();
void restore_signal_handlers(nb::handle replaced);

}  // namespace cli::helm_desk
