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
