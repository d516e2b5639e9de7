// Blocking host calls that may never return (a read of standard input nobody answers) run on a daemon
// thread of their own instead of the loop's executor: the executor's threads are joined when
// asyncio.run ends and when the interpreter exits, so one stuck read would keep the program from ending.
//
//   nb::object line = co_await cli::call_in_daemon_thread(py::import("sys").attr("stdin").attr("readline"),
//                                                         "line-reader");
//
// Contract of the thread: it runs host callables only, never a C++ frame. A daemon thread still
// blocked when the interpreter finalizes is ended by the host with a forced unwind as soon as its call
// returns; through a C++ frame (destructors, nanobind's exception translation) that unwind crashes
// the process instead of letting it exit. So `fn` must be a callable of the host (a builtin or a
// method such as sys.stdin.readline, never a function bound from C++), and everything around the
// call (a prompt, what the result means) is done by the caller on the loop thread.
// The thread is a threading.Thread(daemon=True) whose target is composed of host callables: it calls
// `fn()` once and hands its value, or the exception it raised, to a concurrent.futures.Future;
// asyncio.wrap_future brings it to the loop and drops it when the loop is closed by then or the
// awaiting future was cancelled. A failure is caught by a contextlib exit stack used as a decorator
// (contextlib's own code), so the host prints nothing from the thread.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"

namespace cli {

namespace nb = nanobind;

// Starts `fn()` on a new daemon thread named `thread_name` and completes with its value, or fails with
// the exception `fn` raised (the same object). Should the thread end without handing anything over,
// the call fails with RuntimeError once the thread is seen gone (checked every half second).
// Cancelling the await leaves the call to finish on its own; its value is then dropped.
Task<nb::object> call_in_daemon_thread(nb::object fn, std::string thread_name);

}  // namespace cli
