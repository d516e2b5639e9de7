#include "cli/helm_desk/ui/console_text.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/ui/terminal_modes.hpp"

namespace cli::helm_desk {

namespace {
// The prompt blocks the thread that runs the event loop, so a SIGINT handler registered with the
// loop (whose Python-level handler does nothing) would leave the read waiting and the presses
// queued until a reply is typed. While the prompt waits, Ctrl+C raises KeyboardInterrupt in the
// read instead, and the signal's wake-up byte goes to a pipe of the prompt's own instead of the
// loop's, so the caller sees that press once, as the exception; both are back when the prompt
// returns. Only the main thread may change them.
//
// The host's input() runs the handler only when its read is interrupted: a press that lands
// after the prompt is shown and before that read starts would wait for a reply. So on a terminal
// the reply is read once select() finds a whole line, with the wake-up pipe watched too: a press,
// whenever it came, wakes the wait and its handler runs.
class InterruptibleRead {
public:
    InterruptibleRead() {
        nb::handle threading = py::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        nb::handle signal = py::import("signal");
        nb::object current = signal.attr("getsignal")(signal.attr("SIGINT"));
        if (!py::truthy(py::import("builtins").attr("callable")(current))) return;  // SIG_IGN / SIG_DFL / unknown
        nb::handle os = py::import("os");
        nb::object ends = os.attr("pipe")();
        wake_read_ = ends[0];
        wake_write_ = ends[1];
        os.attr("set_blocking")(wake_read_, false);
        os.attr("set_blocking")(wake_write_, false);
        previous_ = signal.attr("signal")(signal.attr("SIGINT"), signal.attr("default_int_handler"));
        previous_wakeup_ = signal.attr("set_wakeup_fd")(wake_write_, nb::arg("warn_on_full_buffer") = false);
    }
    ~InterruptibleRead() {
        // Restoring must not throw out of a destructor; the error in flight is kept.
        nb::error_scope scope;
        try {
            if (previous_.is_valid()) {
                nb::handle signal = py::import("signal");
                signal.attr("signal")(signal.attr("SIGINT"), previous_);
                signal.attr("set_wakeup_fd")(previous_wakeup_);
            }
        } catch (nb::python_error&) {
        }
        for (nb::handle fd : {wake_read_, wake_write_}) {
            if (!fd.is_valid()) continue;
            try {
                py::import("os").attr("close")(fd);
            } catch (nb::python_error&) {
            }
        }
    }
    InterruptibleRead(const InterruptibleRead&) = delete;
    InterruptibleRead& operator=(const InterruptibleRead&) = delete;

    // What rich reads the reply from: None (the host's input()) unless standard input is a terminal.
    nb::object reply_stream() const {
        if (!wake_read_.is_valid()) return nb::none();
        nb::object stdin_object = py::import("sys").attr("stdin");
        if (stdin_object.is_none() || !py::truthy(stdin_object.attr("isatty")())) return nb::none();
        nb::object wake = wake_read_;
        nb::object readline = nb::cpp_function([stdin_object, wake]() { return read_reply(stdin_object, wake); });
        return py::import("types").attr("SimpleNamespace")(nb::arg("readline") = readline);
    }

private:
    // One line from the terminal, as input() gives it (no line break; EOFError at end of input).
    static nb::object read_reply(nb::handle stdin_object, nb::handle wake) {
        nb::handle os = py::import("os");
        nb::object fd = stdin_object.attr("fileno")();
        nb::object watched = nb::make_tuple(fd, wake);
        while (true) {
            nb::object ready = py::import("select").attr("select")(watched, nb::list(), nb::list())[0];
            if (py::truthy(ready.attr("__contains__")(wake))) {
                try {
                    os.attr("read")(wake, 512);
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_BlockingIOError)) throw;
                }
                run_pending_signal_handlers();
            }
            if (!py::truthy(ready.attr("__contains__")(fd))) continue;
            nb::str line = nb::str(stdin_object.attr("readline")());
            if (py::len(line) == 0) raise(PyExc_EOFError, "");
            if (nb::cast<bool>(line.attr("endswith")("\n")))
                return line[nb::slice(nb::none(), nb::int_(-1), nb::none())];
            return line;
        }
    }

    nb::object previous_;
    nb::object previous_wakeup_;
    nb::object wake_read_;
    nb::object wake_write_;
};
}  // namespace

nb::object ask_line(nb::handle prompt, nb::handle default_value) {
    LineModesForALineRead line_modes;  // the reply is edited and echoed by the terminal itself
    InterruptibleRead interruptible;
    nb::object ask = py::import("rich.prompt").attr("Prompt").attr("ask");
    nb::object stream = interruptible.reply_stream();
    try {
        if (!default_value.is_valid()) return ask(prompt, nb::arg("stream") = stream);
        return ask(prompt, nb::arg("default") = default_value, nb::arg("stream") = stream);
    } catch (nb::python_error& e) {
        // End of input leaves the cursor after the prompt (no Enter was echoed): end that line, so
        // whatever is written next starts on a line of its own, as after a typed reply.
        if (e.matches(PyExc_EOFError)) py::import("rich").attr("get_console")().attr("line")();
        throw;
    }
}

}  // namespace cli::helm_desk
