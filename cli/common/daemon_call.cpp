#include "cli/common/daemon_call.hpp"

#include "cli/common/py.hpp"

namespace cli {

nb::object call_in_daemon_thread(nb::handle fn, nb::tuple args, const char* thread_name) {
    nb::object loop = py::import("asyncio").attr("get_running_loop")();
    nb::object outcome = py::import("concurrent.futures").attr("Future")();
    // The thread runs host code only, never a C++ frame: when the interpreter finalizes while the
    // call still blocks, the host ends the daemon thread with a forced unwind, which a C++ frame
    // (nanobind's exception translation) turns into a crash at exit.
    nb::object work = py::import("concurrent.futures.thread").attr("_WorkItem")(outcome, fn, args, nb::dict());
    py::import("threading")
        .attr("Thread")(nb::arg("target") = work.attr("run"), nb::arg("daemon") = true,
                        nb::arg("name") = thread_name)
        .attr("start")();
    // The outcome reaches the loop thread-safely; it is dropped once the loop is closed.
    return py::import("asyncio").attr("wrap_future")(outcome, nb::arg("loop") = loop);
}

}  // namespace cli
