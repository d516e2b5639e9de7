// The thread (session) binding: the thread the client asked for, the one the service bound, and
// the waiting for a thread id.
#include "cli/wire_link/client.hpp"

#include <exception>
#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/wire_link/records.hpp"

namespace cli::wire_link {

// Returns an empty str instead of None when no thread is bound, so callers can test or format the
// id without a None check; any truthy bound value comes back unchanged.
nb::object AgentWsV3Client::thread_id() const {
    nb::object bound = config.attr("thread_id");
    if (bound.is_none() || !py::truthy(bound)) return nb::str("");
    return bound;
}

bool AgentWsV3Client::explicit_thread_id() const { return py::truthy(config.attr("explicit_thread_id")); }

// A falsy id, such as an empty string or None, is ignored. It never clears a bound thread and
// never wakes waiters. The id is written to config before the event is set, so a waiter woken by
// the event finds it there.
void AgentWsV3Client::set_thread_id(nb::handle thread_id) {
    if (!py::truthy(thread_id)) return;
    config.attr("thread_id") = thread_id;
    thread_id_ready.attr("set")();
}

// Strips the payload's thread_id; if it is blank, nothing changes and None is returned. is_new is
// kept only when it is a real bool. overrode is true only when the id was explicit, a requested id
// exists and the service bound another: requested "a", active "b" gives True.
nb::object AgentWsV3Client::apply_metadata(nb::dict payload) {
    nb::str active = py::strip(py::str_or(py::get(payload, "thread_id")));
    if (PyUnicode_GET_LENGTH(active.ptr()) == 0) return nb::none();

    nb::object is_new_value = py::get(payload, "is_new");
    nb::object is_new = py::is_bool(is_new_value) ? is_new_value : nb::none();
    nb::object requested = requested_thread_id;
    nb::object explicit_flag = config.attr("explicit_thread_id");
    bool overrode = py::truthy(explicit_flag) && py::truthy(requested) && requested.not_equal(active);

    set_thread_id(active);
    return new_session_binding_update(requested, active, explicit_flag, is_new, nb::bool_(overrode));
}

// If an id is already bound, it is returned without awaiting. Otherwise waits on the event for at
// most timeout_seconds; errors other than TimeoutError propagate.
Task<nb::object> AgentWsV3Client::wait_for_thread_id(double timeout_seconds) {
    if (py::truthy(config.attr("thread_id"))) co_return config.attr("thread_id");
    nb::handle asyncio = py::import("asyncio");
    nb::object timed_out;
    try {
        co_await py_await(asyncio.attr("wait_for")(thread_id_ready.attr("wait")(), timeout_seconds));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        timed_out = nb::borrow(e.value());
    }
    // Raised after the handler has finished, with the RuntimeError chained explicitly from the
    // kept timeout. The message shows the float repr: a timeout of 5 reads "(5.0s)".
    if (timed_out.is_valid()) {
        std::string message = "Timed out waiting for thread_id from websocket metadata (" +
                              py::utf8(py::repr(nb::float_(timeout_seconds))) + "s)";
        raise_from(nb::handle(PyExc_RuntimeError)(py::text(message)), timed_out);
    }
    nb::object bound = config.attr("thread_id");
    // If the event was set while config's thread_id is falsy, this raises instead of returning an
    // empty id.
    if (!py::truthy(bound)) raise(PyExc_RuntimeError, "thread_id is still unavailable");
    co_return bound;
}

}  // namespace cli::wire_link
