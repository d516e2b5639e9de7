// Blocking calls that may never return (a read of standard input nobody answers) run on a daemon
// thread instead of the loop's executor: the executor's threads are joined when asyncio.run ends
// and when the interpreter exits, so one stuck read would keep the program from ending.
//
//   auto reading = cli::py_await(cli::call_in_daemon_thread(reader, nb::make_tuple("> "), "line-reader"));
//   nb::object line = co_await reading;
#pragma once

#include <nanobind/nanobind.h>

namespace cli {

namespace nb = nanobind;

// Starts `fn(*args)` on a new daemon thread named `thread_name` and returns a future of the running
// loop that receives its result or the exception it raised. The outcome is dropped when the loop is
// closed by then; cancelling the future leaves the call to finish on its own.
nb::object call_in_daemon_thread(nb::handle fn, nb::tuple args, const char* thread_name);

}  // namespace cli
