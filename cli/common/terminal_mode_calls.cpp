/*
 * Builds the partial host calls that set a terminal's modes, and decides from the terminal's
 * foreground group, the SIGTTOU handling and the parent's session and group whether the process
 * may set them.
 */
#include "cli/common/terminal_mode_calls.hpp"

#include "cli/common/py.hpp"

namespace cli {

nb::list mode_setting_calls(nb::handle fd, nb::handle modes) {
    nb::handle termios = py::import("termios"), signal = py::import("signal");
    nb::handle partial = py::import("functools").attr("partial");
    nb::object ttou = nb::make_tuple(signal.attr("SIGTTOU"));
    nb::list calls;
    // Blocking SIGTTOU must come before tcsetattr, so a background job's change is not stopped;
    // the third call unblocks it again.
    calls.append(partial(signal.attr("pthread_sigmask"), signal.attr("SIG_BLOCK"), ttou));
    calls.append(partial(termios.attr("tcsetattr"), fd, termios.attr("TCSANOW"), modes));
    calls.append(partial(signal.attr("pthread_sigmask"), signal.attr("SIG_UNBLOCK"), ttou));
    return calls;
}

bool runs_in_foreground(nb::handle fd) {
    nb::handle os = py::import("os");
    return os.attr("tcgetpgrp")(fd).equal(os.attr("getpgrp")());
}

bool may_leave_terminal_modes(nb::handle fd) {
    if (runs_in_foreground(fd)) return true;
    nb::handle signal = py::import("signal");
    if (signal.attr("getsignal")(signal.attr("SIGTTOU")).is(signal.attr("SIG_IGN"))) return true;
    nb::handle os = py::import("os");
    nb::object parent = os.attr("getppid")();
    // A parent in this session but in another process group is taken as a job-control shell still
    // managing the terminal.
    const bool shell_there = os.attr("getsid")(parent).equal(os.attr("getsid")(0)) &&
                             !os.attr("getpgid")(parent).equal(os.attr("getpgrp")());
    return !shell_there;
}

}  // namespace cli
