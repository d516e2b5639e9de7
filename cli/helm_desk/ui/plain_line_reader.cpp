#include "cli/helm_desk/ui/plain_line_reader.hpp"

#include "cli/common/daemon_call.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/process_end.hpp"
#include "cli/helm_desk/ui/prompt_line.hpp"

namespace cli::helm_desk {

namespace {

constexpr const char* kPlainPrompt = "\n> ";
constexpr const char* kStandardInputName = "standard input";

// Writes the placeholder (when there is one) and the prompt, and returns sys.stdin's readline.
// A process started with its standard input closed has no stdin object: nothing can ever be typed,
// which is end of input, not a failure. With standard output closed there is nowhere to show the
// prompt; the lines are still read.
nb::object show_prompt(nb::handle prompt, nb::handle placeholder) {
    nb::handle sys = py::import("sys");
    if (sys.attr("stdin").is_none()) raise(PyExc_EOFError, "");
    nb::object out = sys.attr("stdout");
    if (!out.is_none()) {
        try {
            if (py::is_nonempty_str(placeholder)) {
                out.attr("write")(nb::str("\n") + nb::borrow<nb::str>(placeholder) + nb::str("\n"));
            }
            out.attr("write")(prompt);
            out.attr("flush")();
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_BrokenPipeError)) end_for_closed_output();
            throw;
        }
    }
    return sys.attr("stdin").attr("readline");
}

nb::str finish_line(nb::handle read) {
    nb::str line = nb::str(read);
    if (py::len(line) == 0) raise(PyExc_EOFError, "");
    return nb::str(line.attr("rstrip")("\r\n"));
}

}  // namespace

// A standard input that cannot be read (a write-only descriptor, as nohup leaves one when it finds a
// terminal; a terminal that now belongs to another job) fails the read with the host's OSError: that
// one is raised again, named for the stream, so the run reports it as a file it could not use, in
// one line.
void raise_named_read_failure(nb::handle exc) {
    if (!nb::isinstance(exc, nb::handle(PyExc_OSError)) || !nb::getattr(exc, "filename", nb::none()).is_none()) return;
    nb::object named = nb::handle(PyExc_OSError)(exc.attr("errno"), exc.attr("strerror"), kStandardInputName);
    raise_from(named, exc);
}

nb::str read_raw_shell_input(nb::handle prompt, nb::handle placeholder) {
    nb::object readline = show_prompt(prompt, placeholder);
    nb::object read;
    try {
        read = readline();
    } catch (nb::python_error& e) {
        raise_named_read_failure(e.value());
        throw;
    }
    return finish_line(read);
}

Task<nb::object> read_plain_line() {
    nb::object readline = show_prompt(nb::str(kPlainPrompt), interactive_placeholder());
    nb::object read;
    try {
        read = co_await call_in_daemon_thread(std::move(readline), "orvelo-line-reader");
    } catch (nb::python_error& e) {
        raise_named_read_failure(e.value());
        throw;
    }
    co_return finish_line(read);
}

}  // namespace cli::helm_desk
