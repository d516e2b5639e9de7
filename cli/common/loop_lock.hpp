// Holding an asyncio.Lock from a C++ coroutine:
//
//   co_await cli::py_await(lock.attr("acquire")());
//   cli::LoopLockHold hold(lock);        // released when the frame leaves the scope (also on
//                                        // exceptions, cancellation and coroutine close)
//
// Acquiring must be awaited, so it cannot live in a constructor; releasing is synchronous.
#pragma once

#include <nanobind/nanobind.h>

namespace cli {

class LoopLockHold {
public:
    explicit LoopLockHold(nanobind::handle lock) : lock_(nanobind::borrow(lock)) {}
    ~LoopLockHold() {
        try {
            lock_.attr("release")();
        } catch (nanobind::python_error& e) {
            e.discard_as_unraisable("releasing an asyncio lock");
        } catch (...) {
        }
    }
    LoopLockHold(const LoopLockHold&) = delete;
    LoopLockHold& operator=(const LoopLockHold&) = delete;

private:
    nanobind::object lock_;
};

}  // namespace cli
