#include "cli/common/daemon_call.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"

namespace cli {

nb::object call_in_daemon_thread(nb::handle fn, nb::tuple args, const char* thread_name) {
    nb::object loop = py::import("asyncio").attr("get_running_loop")();
    nb::object future = loop.attr("create_future")();
    nb::object deliver = nb::cpp_function(
        [future](nb::handle value, nb::handle error) {
            if (py::truthy(future.attr("done")())) return;  // cancelled while the call ran
            if (!error.is_none())
                future.attr("set_exception")(error);
            else
                future.attr("set_result")(value);
        },
        nb::arg("value").none(), nb::arg("error").none());
    nb::object call = nb::borrow(fn);
    nb::object worker = nb::cpp_function([loop, deliver, call, args]() {
        nb::object value = nb::none();
        nb::object error = nb::none();
        try {
            value = call(*args);
        } catch (nb::python_error& e) {
            error = nb::borrow(e.value());
        }
        try {
            loop.attr("call_soon_threadsafe")(deliver, value, error);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;  // the loop is closed: nobody waits for the outcome
        }
    });
    py::import("threading")
        .attr("Thread")(nb::arg("target") = worker, nb::arg("daemon") = true, nb::arg("name") = thread_name)
        .attr("start")();
    return future;
}

}  // namespace cli
