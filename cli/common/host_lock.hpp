// Scoped hold of a host lock (threading.Lock / RLock). Acquiring goes through the host, so the
// GIL is released while waiting and no C++ mutex is ever taken under the GIL.
#pragma once

#include <nanobind/nanobind.h>

namespace cli {

class HostLockGuard {
public:
    explicit HostLockGuard(nanobind::handle lock) : lock_(nanobind::borrow(lock)) {
        lock_.attr("acquire")();
        held_ = true;
    }
    ~HostLockGuard() { release(); }
    HostLockGuard(const HostLockGuard&) = delete;
    HostLockGuard& operator=(const HostLockGuard&) = delete;

    // Releases early; later calls (and the destructor) do nothing.
    void release() noexcept {
        if (!held_) return;
        held_ = false;
        try {
            lock_.attr("release")();
        } catch (nanobind::python_error& e) {
            e.discard_as_unraisable("releasing a host lock");
        } catch (...) {
        }
    }

private:
    nanobind::object lock_;
    bool held_ = false;
};

}  // namespace cli
