// The line modes of a toolkit prompt's terminal, held across the prompt. The toolkit puts the
// terminal in raw mode while its prompt is up and gives the modes back when the prompt ends,
// but from a job that is no longer the terminal's foreground job that change fails (EIO, in an
// orphaned process group: its shell has gone) and the terminal stays raw for the user's shell.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::helm_desk {

namespace nb = nanobind;

// The modes of the terminal that `toolkit_input` (a prompt session's input) reads, as they are now;
// none when it reads no terminal or the host has no terminal modes (Windows).
nb::object hold_terminal_modes(nb::handle toolkit_input);

// Sets `held` (hold_terminal_modes) again when the terminal no longer has it, with SIGTTOU blocked:
// the system then lets a job outside the foreground change the modes instead of failing the change
// or stopping the job. Does nothing for none; a terminal that refuses is left as it is.
void give_terminal_modes_back(nb::handle held);

// Puts the terminal of `held` in the modes the toolkit reads keys in (each byte as it is typed, not
// echoed, Enter as a carriage return, no flow control), except that Ctrl+C, Ctrl+\ and Ctrl+Z still
// raise their signals. Does nothing for none; a terminal that refuses is left as it is.
void set_key_reading_modes(nb::handle held);

}  // namespace cli::helm_desk
