// The prompt line's terminal, read key by key while the prompt line does not have the keyboard (a
// turn runs, a replay is shown): the keys come as the prompt line would read them, the toolkit's
// KeyPress objects, for the prompt line to take later (ShellInput::give_keys).
#pragma once

#include <memory>

#include <nanobind/nanobind.h>

#include "cli/helm_desk/ui/terminal_modes.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

class TerminalKeys {
public:
    // For `shell_input` (an InteractiveShellInput) when its toolkit prompt reads a POSIX terminal;
    // null elsewhere (plain mode, a pipe, Windows). While it lives the terminal stays in
    // key-reading modes (KeyReadingModes), across the prompt lines: the prompt line's own raw mode
    // ends in them again.
    static std::unique_ptr<TerminalKeys> open(nb::handle shell_input);

    nb::object fd() const;
    nb::list read();      // the keys readable now, in the order typed
    bool closed() const;  // the terminal is gone, or failed a read
    bool failed() const;  // closed by a failed read (the prompt line then reports the failure)
    void renew_modes() { modes_.renew(); }

    TerminalKeys(nb::object input, nb::object reader);

private:
    nb::object input_;   // the prompt's input (the toolkit's Vt100Input)
    nb::object reader_;  // its terminal reader, watched for failed reads (watch_terminal_reads)
    KeyReadingModes modes_;
};

}  // namespace cli::helm_desk
