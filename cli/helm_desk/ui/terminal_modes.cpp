#include "cli/helm_desk/ui/terminal_modes.hpp"

#include <initializer_list>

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

namespace {

// Sets `modes` on `fd` with SIGTTOU blocked (give_terminal_modes_back says why).
void set_modes(nb::handle fd, nb::handle modes) {
    nb::handle termios = py::import("termios");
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
}

long long flags_of(nb::handle termios, std::initializer_list<const char*> names) {
    long long flags = 0;
    for (const char* name : names) flags |= nb::cast<long long>(termios.attr(name));
    return flags;
}

}  // namespace

void give_terminal_modes_back(nb::handle held) {
    if (held.is_none()) return;
    best_effort([&] {
        nb::object fd = held[0], modes = held[1];
        if (py::import("termios").attr("tcgetattr")(fd).equal(modes)) return;
        set_modes(fd, modes);
    });
}

void set_key_reading_modes(nb::handle held) {
    if (held.is_none()) return;
    best_effort([&] {
        nb::handle termios = py::import("termios");
        nb::object fd = held[0];
        // [iflag, oflag, cflag, lflag, ispeed, ospeed, cc], a fresh copy with cc copied too.
        nb::list modes = nb::borrow<nb::list>(py::import("copy").attr("deepcopy")(held[1]));
        const long long input_off = flags_of(termios, {"IXON", "IXOFF", "ICRNL", "INLCR", "IGNCR"});
        const long long local_off = flags_of(termios, {"ECHO", "ICANON", "IEXTEN"});
        modes[0] = nb::int_(nb::cast<long long>(modes[0]) & ~input_off);
        modes[3] = nb::int_(nb::cast<long long>(modes[3]) & ~local_off);
        nb::list cc = nb::borrow<nb::list>(modes[6]);
        // Without canonical input these slots count bytes and tenths of a second: one byte, no wait.
        cc[nb::cast<long long>(termios.attr("VMIN"))] = nb::int_(1);
        cc[nb::cast<long long>(termios.attr("VTIME"))] = nb::int_(0);
        set_modes(fd, modes);
    });
}

}  // namespace cli::helm_desk
