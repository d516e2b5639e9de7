#include "cli/helm_desk/ui/terminal_modes.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"

namespace cli::helm_desk {

// An ordinary error in either step means there are no modes to keep or to set (best_effort).

nb::object hold_terminal_modes(nb::handle toolkit_input) {
    nb::object held = nb::none();
    best_effort([&] {
        nb::object fd = toolkit_input.attr("fileno")();
        held = nb::make_tuple(fd, py::import("termios").attr("tcgetattr")(fd));
    });
    return held;
}

void give_terminal_modes_back(nb::handle held) {
    if (held.is_none()) return;
    best_effort([&] {
        nb::handle termios = py::import("termios");
        nb::object fd = held[0], modes = held[1];
        if (termios.attr("tcgetattr")(fd).equal(modes)) return;
        nb::handle signal = py::import("signal");
        nb::object blocked = nb::make_tuple(signal.attr("SIGTTOU"));
        nb::object mask = signal.attr("pthread_sigmask")(signal.attr("SIG_BLOCK"), blocked);
        try {
            termios.attr("tcsetattr")(fd, termios.attr("TCSANOW"), modes);
        } catch (nb::python_error&) {
            signal.attr("pthread_sigmask")(signal.attr("SIG_SETMASK"), mask);
            throw;
        }
        signal.attr("pthread_sigmask")(signal.attr("SIG_SETMASK"), mask);
    });
}

}  // namespace cli::helm_desk
