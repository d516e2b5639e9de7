// The lines the user gave that the session gives up: named, each once, when the session ends.
//
// Until it goes out, a line the user gave waits in one of these places, in this order of giving:
// the line read and not yet sent (DriverState::unsent_line: an interactive line from its read until
// its send, the one-shot's query from the start until its send), the lines typed at the terminal's
// line reader while the session held (typed_ahead), the whole lines typed for the prompt-shell line
// while it did not have the keyboard (held_keys.hpp), and, in the interactive run with the plain
// line reader, what standard input holds and nobody has read yet (a pipe's rest, lines typed at a
// terminal during a turn; ui/plain_line_reader.hpp says how much).
//
// Whatever ends the session (end of input, "/exit", a double Ctrl+C, the reconnect budget given up,
// a replay that keeps breaking, the one-shot's time-out before its query went out, a refused login,
// a failed upload or task, a terminating signal), each such line is named once, in the order given,
// after the words of the ending: "Not sent (the session ended while it was held): " and the line. A
// blank line is no line; a leave ("/exit", "/quit", end of input) ends what is named, since nothing
// after it was meant to go out. Each is shown as given (never read as markup), without its control
// characters; a standard input that holds more than is read of it gets one line saying so. The
// status is the ending's: naming a line changes none.
//
// Called where the session ends: at its close (run_session), at a double Ctrl+C (whose exit runs no
// close) and at a terminating signal's ending (front/process_end.hpp). Not after standard output is
// gone (nothing can be shown), nor when a terminating signal's ending could not run on the loop in
// time (the host's fallback ends the process without the session).
#pragma once

namespace cli::helm_desk::driver {

struct DriverState;

// Names every line left (see above), once per session; later calls do nothing. `break_line_first`:
// the screen may end mid-line (a prompt, a cut-off status line), so the names start on a new one.
void name_lines_left(DriverState& s, bool break_line_first = false);

}  // namespace cli::helm_desk::driver
