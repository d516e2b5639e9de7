#include "cli/helm_desk/driver/held_input.hpp"

#include <memory>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/driver/commands.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/driver/text.hpp"

namespace cli::helm_desk::driver {

namespace {

// A terminal in its line mode hands over at most one line per read, whose length it caps below this.
constexpr int kReadSize = 65536;

// The binary stream under sys.stdin when it is a terminal; else None.
nb::object terminal_input() {
    nb::object stdin_object = py::import("sys").attr("stdin");
    if (stdin_object.is_none()) return nb::none();
    try {
        if (!py::truthy(stdin_object.attr("isatty")())) return nb::none();
        return nb::getattr(stdin_object, "buffer", nb::none());
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();  // a closed or detached stream is nothing to watch
    }
}

void stop_watching(DriverState& s) {
    try {
        s.loop.attr("remove_reader")(py::import("sys").attr("stdin").attr("fileno")());
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
}

// Lines come from the toolkit's prompt line, which reads the terminal key by key.
bool uses_prompt_toolkit(DriverState& s) {
    return !s.shell_input.is_none() && py::truthy(s.shell_input.attr("uses_prompt_toolkit"));
}

// A control character, an escape (the start of every arrow's sequence) or a C1 control.
bool holds_key_bytes(nb::handle line) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 code = PyUnicode_READ_CHAR(line.ptr(), i);
        if (code < 0x20 || (code >= 0x7f && code < 0xa0)) return true;
    }
    return false;
}

// One line as the terminal handed it over: a leave ends the session, any other waits its turn.
void take_typed_line(DriverState& s, nb::handle typed) {
    nb::str line = refuse_keys_as_text(s, py::strip(typed));
    if (py::len(line) == 0) return;
    if (is_leave_command(line)) {
        s.leave_given = true;
        s.stop_event.attr("set")();
        return;
    }
    s.typed_ahead.attr("append")(line);
    s.reconnect_budget.line_waits(loop_time());  // it waits to go out from now
}

// What the terminal has for us now (the loop saw it readable).
void take_terminal_input(DriverState& s) {
    if (event_is_set(s.stop_event)) return stop_watching(s);
    nb::object input = terminal_input();
    if (input.is_none()) return stop_watching(s);
    nb::object data;
    try {
        data = input.attr("read1")(kReadSize);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        // A terminal that fails its reads is left to the line reader, which reports it.
        s.terminal_unwatchable = true;
        return stop_watching(s);
    }
    if (data.is_none()) return;  // nothing after all
    if (py::len(data) == 0) {
        // Ctrl+D at an empty line: the end of input.
        stop_watching(s);
        s.leave_given = true;
        s.stop_event.attr("set")();
        return;
    }
    nb::object encoding = nb::getattr(py::import("sys").attr("stdin"), "encoding", nb::none());
    nb::str text =
        nb::borrow<nb::str>(data.attr("decode")(py::truthy(encoding) ? encoding : nb::str("utf-8"), "replace"));
    for (nb::handle typed : text.attr("split")("\n")) {
        take_typed_line(s, typed);
        if (event_is_set(s.stop_event)) return;
    }
}

}  // namespace

nb::str refuse_keys_as_text(DriverState& s, nb::str line) {
    if (uses_prompt_toolkit(s) || !holds_key_bytes(line) || terminal_input().is_none()) return line;
    text::print_markup(s.console, nb::str("[yellow]Not sent: the line holds keys this prompt cannot edit with "
                                          "(arrows, Tab, Ctrl+ keys). Type it again.[/yellow]"));
    return nb::str("");
}

TerminalWatch::TerminalWatch(DriverState& s) : loop_(s.loop), fd_(nb::none()) {
    if (uses_prompt_toolkit(s)) {
        keys_.emplace(s, /*leave_at_once=*/true);
        return;
    }
    if (s.terminal_unwatchable || terminal_input().is_none()) return;
    std::weak_ptr<DriverState> weak = s.weak_from_this();
    nb::object on_input = nb::cpp_function([weak]() {
        auto st = weak.lock();
        if (!st) return;
        try {
            take_terminal_input(*st);
        } catch (nb::python_error& e) {
            // Nothing of a failed look at the terminal may reach the loop's handler as a traceback.
            if (!is_ordinary(e)) throw;
            st->terminal_unwatchable = true;
            stop_watching(*st);
        }
    });
    try {
        nb::object fd = py::import("sys").attr("stdin").attr("fileno")();
        loop_.attr("add_reader")(fd, on_input);
        fd_ = fd;
    } catch (nb::python_error& e) {
        // A loop that cannot watch a file (NotImplementedError) leaves the session as it was.
        if (!is_ordinary(e)) throw;
        s.terminal_unwatchable = true;
    }
}

TerminalWatch::~TerminalWatch() {
    if (fd_.is_none()) return;
    try {
        loop_.attr("remove_reader")(fd_);
    } catch (...) {
        // The loop is closing: it watches nothing any more.
    }
}

nb::object next_typed_ahead(DriverState& s) {
    if (py::len(s.typed_ahead) == 0) return nb::none();
    return s.typed_ahead.attr("pop")(0);
}

}  // namespace cli::helm_desk::driver
