// The signals that stop the program or end it with a core (SIGTSTP; SIGQUIT, SIGABRT) give the
// terminal back first: they are handled where they land, at the C level, because the host's own
// handlers run only when its main thread next runs Python code, which a stopped program or one that
// abort() ends never does. POSIX only; elsewhere nothing is installed.
#pragma once

namespace cli::helm_desk {

// Installs, for each of the three whose handling is the default (a shell or a parent may have set
// another, which is then left alone):
// - SIGQUIT and SIGABRT (Ctrl+\, kill -QUIT, abort()): the terminal given back, then the signal's
//   default action, so the process still ends by it and a core is made as the limits allow;
// - SIGTSTP (Ctrl+Z, kill -TSTP, the line editor's own suspend): the terminal's modes as they are
//   now are kept and the terminal given back, the process stops; continued in the foreground, the
//   modes kept are set again (in the background the terminal is left to its foreground job).
// "Given back": the modes of the terminal on `input_fd` as found now, bracketed paste off and the
// cursor shown on `output_fd` (-1: a stream that is no terminal or takes no escape sequences), only
// while the process's group is the terminal's foreground group.
void install_terminal_signal_handlers(int input_fd, int output_fd);
// Puts back what install_terminal_signal_handlers replaced.
void restore_terminal_signal_handlers();

}  // namespace cli::helm_desk
