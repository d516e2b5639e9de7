#include "cli/common/daemon_call.hpp"
#include "cli/common/main_thread_signals.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/runtime_class.hpp"

namespace cli {

namespace {

// How often a wait looks whether the thread ended without handing over a value.
constexpr double kLivenessCheckSeconds = 0.5;

bool thread_running(nb::handle thread_ref) {
    nb::object thread = thread_ref();
    return !thread.is_none() && py::truthy(thread.attr("is_alive")());
}

// The wrapping future on the loop's side keeps the outcome alive while anybody waits for it.
bool value_handed_over(nb::handle outcome_ref) {
    nb::object outcome = outcome_ref();
    return outcome.is_none() || py::truthy(outcome.attr("done")());
}

// An exit stack that also decorates: `stack(fn)` is a host function that calls fn inside the stack.
nb::handle catching_stack_type() {
    static Kept type;
    return type.get_or_make([] {
        nb::handle contextlib = py::import("contextlib");
        return runtime_class::make(
            "_CatchingExitStack", nb::make_tuple(contextlib.attr("ContextDecorator"), contextlib.attr("ExitStack")),
            nb::dict(), "An exit stack that also decorates: `stack(fn)` calls fn inside the stack.");
    });
}

// `fn` made to return none instead of raising, with whatever it raised (none when it returned)
// appended to `failure` first. Host code only: on the way out of the stack, the exception being
// handled is appended (sys.exception(), read through map so it is read then), then suppressed.
nb::object failure_caught(nb::handle fn, nb::handle failure) {
    nb::handle builtins = py::import("builtins");
    nb::object stack = catching_stack_type()();
    stack.attr("enter_context")(py::import("contextlib").attr("suppress")(nb::handle(PyExc_BaseException)));
    nb::object exception_now =
        builtins.attr("map")(py::import("operator").attr("call"), nb::make_tuple(py::import("sys").attr("exception")));
    stack.attr("callback")(builtins.attr("list"), builtins.attr("map")(failure.attr("append"), exception_now));
    return stack(fn);
}

}  // namespace

Task<nb::object> call_in_daemon_thread(nb::object fn, std::string thread_name) {
    nb::handle builtins = py::import("builtins");
    nb::handle weakref = py::import("weakref");
    nb::object outcome = py::import("concurrent.futures").attr("Future")();
    // Running from the start: a cancel from the loop's side then never makes the thread's
    // set_result fail.
    outcome.attr("set_running_or_notify_cancel")();
    // list(map(outcome.set_result, map(operator.call, (guarded,)))): fn() once, its value (none when
    // it failed) to the future, every step a host callable.
    nb::list failure;
    nb::object calls =
        builtins.attr("map")(py::import("operator").attr("call"), nb::make_tuple(failure_caught(fn, failure)));
    nb::object handing_over = builtins.attr("map")(outcome.attr("set_result"), calls);
    nb::object thread = py::import("threading")
                            .attr("Thread")(nb::arg("target") = builtins.attr("list"),
                                            nb::arg("args") = nb::make_tuple(handing_over), nb::arg("daemon") = true,
                                            nb::arg("name") = thread_name.c_str());
    {
        ThreadStartLeavingSignalsToMain leaving;
        thread.attr("start")();
    }
    // Only weak links and the awaiter are kept across the waits: the future's callbacks reach this
    // task, and a frame local is a link the garbage collector cannot see.
    nb::object thread_ref = weakref.attr("ref")(thread);
    nb::object outcome_ref = weakref.attr("ref")(outcome);
    nb::object pending = builtins.attr("set")(nb::make_tuple(py::import("asyncio").attr("wrap_future")(outcome)));
    fn.reset();
    calls.reset();
    handing_over.reset();
    thread.reset();
    outcome.reset();
    while (true) {
        auto waiting =
            py_await(py::import("asyncio").attr("wait")(pending, nb::arg("timeout") = kLivenessCheckSeconds));
        pending.reset();
        nb::object finished = co_await waiting;
        nb::object done = finished[0];
        if (py::len(done) > 0) {
            nb::object value = done.attr("pop")().attr("result")();
            // Appended before the value was handed over.
            nb::object raised = py::len(failure) > 0 ? nb::object(failure[0]) : nb::none();
            if (!raised.is_none()) raise_instance(raised);
            co_return value;
        }
        pending = finished[1];
        finished.reset();
        // The value is set before the thread ends; a thread gone without it never got to hand it over.
        if (thread_running(thread_ref) || value_handed_over(outcome_ref)) continue;
        raise(PyExc_RuntimeError, thread_name + " ended without a result");
    }
}

}  // namespace cli
