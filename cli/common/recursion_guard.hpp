// Depth guard for C++ code that walks host values recursively (nested dicts and lists from JSON or
// from callers): it counts against the host's recursion limit, so a too deep or cyclic value ends
// in RecursionError like the same walk written in Python would, never in a native stack overflow.
//
//   nb::object walk(nb::handle v) {
//       cli::RecursionGuard guard(" while walking a payload");
//       ...
//   }
#pragma once

#include <nanobind/nanobind.h>

namespace cli {

class RecursionGuard {
public:
    // `where` completes the RecursionError message ("maximum recursion depth exceeded<where>").
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw nanobind::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace cli
