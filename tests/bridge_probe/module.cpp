// Test-only module exercising the coroutine bridge and the keeper of host objects, and showing the session
// driver's reconnect budget, the login renewal rule and the replay border (reconnect_budget.cpp,
// login_renewal.cpp, replay_border.cpp here), built with -DORVELO_BRIDGE_PROBE=ON as the top-level module
// orvelo_bridge_probe, never inside the shipped package.
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "cli/common/bridge.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/module_entry.hpp"
#include "cli/common/py.hpp"
#include "cli/common/seams.hpp"

namespace nb = nanobind;
using cli::py_await;
using cli::Task;

namespace {

Task<nb::object> add_after(nb::object awaitable, nb::object x) {
    nb::object r = co_await py_await(awaitable);
    co_return r + x;
}

Task<int> chain(int depth) {
    if (depth == 0) {
        co_await cli::sleep(0);
        co_return 0;
    }
    int below = co_await chain(depth - 1);
    co_return below + 1;
}

Task<int> nested(int depth) { co_return co_await chain(depth); }

// Appends to `log` when destroyed: shows C++ destructors run on close and cancellation.
struct Guard {
    nb::object log;
    ~Guard() { log.attr("append")("destroyed"); }
};

Task<nb::object> guarded(nb::object awaitable, nb::object log) {
    Guard g{log};
    co_return co_await py_await(awaitable);
}

// Cancellation caught, cleaned up with an await outside the handler, then re-raised.
Task<nb::object> catch_cancel(nb::object awaitable, nb::object log) {
    std::exception_ptr pending;
    try {
        co_await py_await(awaitable);
    } catch (nb::python_error& e) {
        if (!e.matches(cli::py::import("asyncio").attr("CancelledError"))) throw;
        pending = std::current_exception();
    }
    if (pending) {
        co_await cli::sleep(0);
        log.attr("append")("cleanup");
        std::rethrow_exception(pending);
    }
    co_return nb::str("finished");
}

Task<nb::object> swallow_cancel(nb::object awaitable) {
    try {
        co_await py_await(awaitable);
    } catch (nb::python_error& e) {
        if (!e.matches(cli::py::import("asyncio").attr("CancelledError"))) throw;
        co_return nb::str("swallowed");
    }
    co_return nb::str("finished");
}

Task<void> raise_runtime(std::string message) {
    co_await cli::sleep(0);
    throw std::runtime_error(message);
}

Task<void> raise_python(nb::object exc) {
    co_await cli::sleep(0);
    cli::raise_instance(exc);
}

Task<nb::object> return_tuple() { co_return nb::make_tuple(1, 2); }

Task<int> sum_awaited(nb::object awaitables) {
    int total = 0;
    for (nb::handle a : awaitables) total += nb::cast<int>(co_await py_await(a));
    co_return total;
}

// Misuse the bridge must refuse: awaiting a moved-from task, and awaiting one task twice.
Task<int> await_empty() {
    Task<int> task = chain(0);
    Task<int> taken = std::move(task);
    co_return co_await task;
}

Task<int> await_twice() {
    Task<int> task = chain(1);
    int first = co_await task;
    co_return first + co_await task;
}

// Waits on a future that only this frame's awaiter knows of.
Task<void> wait_forever() {
    co_await py_await(cli::py::import("asyncio").attr("get_running_loop")().attr("create_future")());
}

// A class whose coroutine method is named `Stepper.step`, as an `async def` method would be.
struct Stepper {
    int steps = 0;
    Task<int> step() {
        co_await cli::sleep(0);
        co_return ++steps;
    }
};

}  // namespace

void bind_reconnect_budget(nb::module_& m);  // reconnect_budget.cpp
void bind_login_renewal(nb::module_& m);     // login_renewal.cpp
void bind_replay_border(nb::module_& m);     // replay_border.cpp

CLI_MODULE(orvelo_bridge_probe, m) {
    cli::def_coroutine(m, "add_after", &add_after, "Awaits `awaitable` and adds `x` to its result.");
    cli::def_coroutine(m, "nested", &nested, "Awaits a chain of `depth` C++ tasks.");
    cli::def_coroutine(m, "guarded", &guarded, "Awaits `awaitable` with a guard that logs its destruction.");
    cli::def_coroutine(m, "catch_cancel", &catch_cancel,
                       "Catches cancellation, cleans up with an await, and re-raises it.");
    cli::def_coroutine(m, "swallow_cancel", &swallow_cancel,
                       "Catches cancellation and returns instead of re-raising it.");
    cli::def_coroutine(m, "raise_runtime", &raise_runtime, "Raises std::runtime_error(message).");
    cli::def_coroutine(m, "raise_python", &raise_python, "Raises the Python exception `exc`.");
    cli::def_coroutine(m, "return_tuple", &return_tuple, "Returns the tuple (1, 2).");
    cli::def_coroutine(m, "sum_awaited", &sum_awaited, "Awaits each of `awaitables` and sums the results.");
    cli::def_coroutine(m, "wait_forever", &wait_forever, "Waits on a future only this frame knows of.");
    cli::def_coroutine(m, "await_empty", &await_empty, "Awaits a moved-from task (refused).");
    cli::def_coroutine(m, "await_twice", &await_twice, "Awaits one task twice (refused).");
    cli::def_coroutine(
        m, "nested_via_lambda", [](int depth) { return nested(depth); }, "`nested`, bound through a lambda.");
    nb::class_<Stepper> stepper(m, "Stepper");
    stepper.def(nb::init<>());
    cli::def_coroutine(stepper, "step", &Stepper::step, "Adds one to the stepper's count.", nb::keep_alive<0, 1>());
    m.def("live_frames", &cli::live_coroutine_frames, "C++ coroutine frames alive in this module.");
    // The module's keeper of host objects (cli/common/kept.hpp), seen from a test.
    m.def(
        "keep",
        [](nb::object value) {
            static cli::Kept slot;
            slot.keep(std::move(value));
        },
        "Holds `value` in a slot of this module's keeper.");
    // A seam (cli/common/seams.hpp): a name read from the own module at call time.
    static const cli::ModuleName seam{"SEAM"};
    m.attr("SEAM") = "seam value";
    m.def("read_seam", [] { return seam.get(); }, "The current value of this module's SEAM.");
    bind_reconnect_budget(m);
    bind_login_renewal(m);
    bind_replay_border(m);
}
