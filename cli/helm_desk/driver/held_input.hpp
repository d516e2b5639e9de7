// What the interactive session holds back while its gate is closed (a history replay, a reconnect):
// the prompt-shell line, a line waiting to go out, and lines typed at the terminal meanwhile.
//
// Whatever it holds, leaving works: while the input loop waits at the gate, the terminal is still
// read. With the prompt shell it is read key by key for the prompt line (held_keys.hpp). With the
// plain line reader it is read one line at a time as the terminal's own line editing hands them
// over: "/exit" or "/quit" and Ctrl+D at an empty line (end of input) end the session at once; any
// other line waits, in the order typed, to be taken as if typed at the next prompt
// (DriverState::typed_ahead). When the session ends, every line it held and never sent is said
// so, one line each (lines_left.hpp).
//
// A line read from a terminal in its line mode (the plain line reader, at its prompt or held)
// that holds a control character or an escape sequence (an arrow, Ctrl+A, Tab: keys the terminal's
// line editing does not take) is not sent: one line says so, and the user types it again.
//
// Requires: standard input a terminal in its line mode while watched (the plain line reader never
// changes the modes), and a loop that can watch a file descriptor (where it
// cannot, as with Windows' default loop, nothing is watched). Lines from a pipe or a file are not
// watched: they keep their order, so a leave that follows a held line takes effect once that
// line's wait is over, which the reconnect budget (a replay that breaks off included) bounds: while
// a line waits, only its going out renews that budget, whatever the service sends meanwhile. A line
// typed while held (with either reader) waits from its Enter on.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "cli/helm_desk/driver/held_keys.hpp"

namespace cli::helm_desk::driver {
namespace nb = nanobind;

struct DriverState;

// Watches the terminal while it lives (on the loop's thread, from a coroutine's frame).
class TerminalWatch {
public:
    explicit TerminalWatch(DriverState& s);
    ~TerminalWatch();
    TerminalWatch(const TerminalWatch&) = delete;
    TerminalWatch& operator=(const TerminalWatch&) = delete;

private:
    nb::object loop_;
    nb::object fd_;  // None when nothing is watched line by line
    std::optional<KeyWatch> keys_;
};

// `line` as read; when the plain line reader read it from a terminal and holds keys as bytes
// (a control character or an escape sequence), one line says it is not sent and "" comes back.
nb::str refuse_keys_as_text(DriverState& s, nb::str line);

// The oldest line typed while the session held, taken off the queue; None when there is none.
nb::object next_typed_ahead(DriverState& s);

}  // namespace cli::helm_desk::driver
