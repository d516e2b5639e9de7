#include "cli/helm_desk/ui/console_text.hpp"

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"

namespace cli::helm_desk {

namespace {
// The prompt blocks the thread that runs the event loop, so a SIGINT handler registered with the
// loop (whose Python-level handler does nothing) would leave the read waiting and the presses
// queued until a reply is typed. While the prompt waits, Ctrl+C raises KeyboardInterrupt in the
// read instead, and the loop's wake-up descriptor is detached so the caller sees that press once,
// as the exception; both are back when the prompt returns. Only the main thread may change them.
class InterruptibleRead {
public:
    InterruptibleRead() {
        nb::handle threading = py::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        nb::handle signal = py::import("signal");
        nb::object current = signal.attr("getsignal")(signal.attr("SIGINT"));
        if (!py::truthy(py::import("builtins").attr("callable")(current))) return;  // SIG_IGN / SIG_DFL / unknown
        previous_ = signal.attr("signal")(signal.attr("SIGINT"), signal.attr("default_int_handler"));
        previous_wakeup_ = signal.attr("set_wakeup_fd")(-1);
    }
    ~InterruptibleRead() {
        if (!previous_.is_valid()) return;
        nb::handle signal = py::import("signal");
        // Restoring must not throw out of a destructor; the error in flight is kept.
        nb::error_scope scope;
        try {
            signal.attr("signal")(signal.attr("SIGINT"), previous_);
            if (nb::cast<long long>(previous_wakeup_) != -1) signal.attr("set_wakeup_fd")(previous_wakeup_);
        } catch (nb::python_error&) {
        }
    }
    InterruptibleRead(const InterruptibleRead&) = delete;
    InterruptibleRead& operator=(const InterruptibleRead&) = delete;

private:
    nb::object previous_;
    nb::object previous_wakeup_;
};
}  // namespace

nb::object ask_line(nb::handle prompt, nb::handle default_value) {
    InterruptibleRead interruptible;
    nb::object ask = py::import("rich.prompt").attr("Prompt").attr("ask");
    try {
        if (!default_value.is_valid()) return ask(prompt);
        return ask(prompt, nb::arg("default") = default_value);
    } catch (nb::python_error& e) {
        // End of input leaves the cursor after the prompt (no Enter was echoed): end that line, so
        // whatever is written next starts on a line of its own, as after a typed reply.
        if (e.matches(PyExc_EOFError)) py::import("rich").attr("get_console")().attr("line")();
        throw;
    }
}

}  // namespace cli::helm_desk
