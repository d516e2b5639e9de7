/*
 * Opens a key reader on the toolkit prompt's terminal only when every check passes: the handle is
 * a ShellInput in toolkit mode, its session input offers read_keys and stdin_reader, and its
 * descriptor is a terminal. Building one puts that terminal in key-reading modes through the
 * KeyReadingModes member. The other methods forward to the toolkit input, or to the watched reader
 * for failures.
 */
#include "cli/helm_desk/ui/terminal_keys.hpp"

#include "cli/common/py.hpp"
#include "cli/helm_desk/ui/prompt_line.hpp"
#include "cli/helm_desk/ui/shell_input.hpp"

namespace cli::helm_desk {

std::unique_ptr<TerminalKeys> TerminalKeys::open(nb::handle shell_input) {
    if (!nb::isinstance<ShellInput>(shell_input)) return nullptr;
    auto* shell = nb::inst_ptr<ShellInput>(shell_input);
    if (!shell->uses_prompt_toolkit()) return nullptr;
    nb::object input = shell->prompt_session.attr("input");
    if (!nb::hasattr(input, "read_keys") || !nb::hasattr(input, "stdin_reader")) return nullptr;
    // A pipe or a redirected file fails this check, so no key reader is made and the modes stay
    // untouched.
    if (!py::truthy(py::import("os").attr("isatty")(input.attr("fileno")()))) return nullptr;
    // A terminal that fails its reads then closes the input instead of being read again and again.
    nb::object reader = watch_terminal_reads(shell->prompt_session);
    return std::make_unique<TerminalKeys>(std::move(input), std::move(reader));
}

// modes_ is built from input_, which works only because input_ is declared before modes_ and so is
// initialised first.
TerminalKeys::TerminalKeys(nb::object input, nb::object reader)
    : input_(std::move(input)), reader_(std::move(reader)), modes_(input_.attr("fileno")()) {}

nb::object TerminalKeys::fd() const { return input_.attr("fileno")(); }

nb::list TerminalKeys::read() { return nb::list(input_.attr("read_keys")()); }

bool TerminalKeys::closed() const { return py::truthy(input_.attr("closed")); }

bool TerminalKeys::failed() const { return !terminal_read_failure(reader_).is_none(); }

}  // namespace cli::helm_desk
