// InteractiveShellInput: the interactive shell's prompt line. It settles its mode once: a toolkit
// prompt with completion and toolbar when prompt_toolkit loads and a session can be made on a
// terminal that is not dumb, else the plain line reader on a worker thread.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

class ShellInput {
public:
    ShellInput();  // never fails for a missing or unusable toolkit: plain mode then

    bool uses_prompt_toolkit() const;
    nb::object stdout_patch_context() const;
    // One line as typed. EOFError, KeyboardInterrupt and cancellation reach the caller with the
    // stdout patch already undone.
    Task<nb::object> read_line(nb::object state) const;

    // Keys typed before the prompt line had the keyboard (the toolkit's KeyPress objects, read by
    // TerminalKeys): the next line read takes them first, as if typed at it, up to the key that
    // ends it. Nothing in plain mode.
    void give_keys(nb::handle keys) const;
    // The keys the last line (or a question's form) read and left unread, taken off the prompt's
    // input: they are the next line's. Empty in plain mode.
    nb::list take_back_keys() const;

    nb::object prompt_session = nb::none();
    nb::object completer = nb::none();
    nb::object patch_stdout = nb::none();
    nb::object style = nb::none();

    // Every host-object field, for the garbage collector (cli/common/collected.hpp).
    template <typename Visit>
    void visit_host_fields(Visit&& visit) {
        visit(prompt_session), visit(completer), visit(patch_stdout), visit(style);
    }
};

}  // namespace cli::helm_desk
