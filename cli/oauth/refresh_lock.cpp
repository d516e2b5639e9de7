// One refresh at a time: parallel runs that find the same expired login would each spend the
// refresh token, and a service that rotates refresh tokens takes it only once. A run that refreshes
// takes an advisory lock on "auth.lock" beside the credentials file first, so the others wait and
// then find the login the first one saved. Logout takes it too, so a refresh in flight saves its
// login before logout removes it, never after.
#include <utility>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/undo_guard.hpp"
#include "cli/oauth/oauth.hpp"

namespace cli::oauth {

namespace {

constexpr int kOwnerOnlyFile = 0600;
constexpr double kRetryPauseSeconds = 0.05;

nb::handle os_module() { return py::import("os"); }

// The lock file, opened without following a link in its place and created owner-only; None when it
// cannot be opened (a read-only folder, a link, a folder in the way) or is no regular file. Nothing
// is ever written to it, so a file that happens to have that name loses nothing.
nb::object open_lock_file(nb::handle path) {
    nb::handle os = os_module();
    nb::object flags = os.attr("O_RDWR") | os.attr("O_CREAT");
    for (const char* extra : {"O_NOFOLLOW", "O_CLOEXEC", "O_NONBLOCK", "O_NOCTTY", "O_NOINHERIT"})
        flags = flags | nb::getattr(os, extra, nb::int_(0));
    nb::object fd;
    try {
        fd = os.attr("open")(path, flags, kOwnerOnlyFile);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::none();
    }
    UndoGuard close_fd([&] { os.attr("close")(fd); });
    if (!py::truthy(py::import("stat").attr("S_ISREG")(os.attr("fstat")(fd).attr("st_mode")))) return nb::none();
    close_fd.release();
    return fd;
}

enum class Attempt { Taken, Busy, Unavailable };

// One try without waiting. POSIX: flock on the whole file (it ends with the descriptor, also when
// the process dies). Windows: msvcrt's byte-range lock on the first byte.
Attempt try_lock(nb::handle fd) {
    try {
#ifdef _WIN32
        nb::handle msvcrt = py::import("msvcrt");
        os_module().attr("lseek")(fd, 0, os_module().attr("SEEK_SET"));
        msvcrt.attr("locking")(fd, msvcrt.attr("LK_NBLCK"), 1);
#else
        nb::handle fcntl = py::import("fcntl");
        fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
#endif
        return Attempt::Taken;
    } catch (nb::python_error& e) {
#ifdef _WIN32
        // msvcrt reports a lock held elsewhere as a plain OSError (EACCES or EDEADLOCK).
        if (e.matches(PyExc_OSError)) return Attempt::Busy;
#else
        if (e.matches(PyExc_BlockingIOError)) return Attempt::Busy;
        if (e.matches(PyExc_OSError)) return Attempt::Unavailable;  // no locks on this file system
#endif
        throw;
    }
}

void unlock_and_close(nb::handle fd, bool locked) {
#ifdef _WIN32
    if (locked) {
        nb::handle msvcrt = py::import("msvcrt");
        os_module().attr("lseek")(fd, 0, os_module().attr("SEEK_SET"));
        msvcrt.attr("locking")(fd, msvcrt.attr("LK_UNLCK"), 1);
    }
#else
    (void)locked;  // closing the descriptor releases the flock
#endif
    os_module().attr("close")(fd);
}

// True while `fd` is the file at `path` (a logout removes the lock file while it holds the lock, so
// a run that waited on it may hold a file no longer there, which locks out nobody).
bool still_in_place(nb::handle fd, nb::handle path) {
    nb::handle os = os_module();
    nb::object here;
    try {
        here = os.attr("stat")(path, nb::arg("follow_symlinks") = false);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    nb::object held = os.attr("fstat")(fd);
    return here.attr("st_ino").equal(held.attr("st_ino")) && here.attr("st_dev").equal(held.attr("st_dev"));
}

}  // namespace

nb::object RefreshLock::file_path() { return auth_file_path().attr("with_suffix")(".lock"); }

RefreshLock::RefreshLock() : fd_(open_lock_file(file_path())) {}

void RefreshLock::take() {
    nb::object path = file_path();
    nb::handle time = py::import("time");
    nb::object deadline = time.attr("monotonic")() + seams::refresh_lock_wait_seconds.get();
    while (!fd_.is_none()) {  // None: no lock to be had here, go on without
        {
            bool taken = false;
            UndoGuard let_go([&] { unlock_and_close(std::exchange(fd_, nb::none()), taken); });
            for (;;) {
                Attempt attempt = try_lock(fd_);
                taken = attempt == Attempt::Taken;
                if (taken) break;
                if (attempt == Attempt::Unavailable || !(time.attr("monotonic")() < deadline)) {
                    // No locks on this file system, or a run stuck past any refresh: go on without
                    // (the file stays open, so replaced() still tells whether it was removed).
                    timed_out_ = attempt == Attempt::Busy;
                    if (!still_in_place(fd_, path)) replaced_ = true;
                    let_go.release();
                    return;
                }
                // A signal that came outside the pause ends the wait here; one during it, in it.
                run_pending_signal_handlers();
                time.attr("sleep")(kRetryPauseSeconds);
            }
            if (still_in_place(fd_, path)) {
                held_ = true;
                let_go.release();
                return;
            }
            // Removed since it was opened: a logout ran. The guard lets go of the removed file.
            replaced_ = true;
        }
        fd_ = open_lock_file(path);  // lock the file now in its place (or find none)
    }
}

void RefreshLock::remove_file() {
    nb::object path = file_path();
    try {
#ifdef _WIN32
        // An open file cannot be removed here: let go first (a run that opens it meanwhile keeps it).
        if (held_) {
            unlock_and_close(fd_, true);
            fd_ = nb::none();
            held_ = false;
        }
#endif
        path.attr("unlink")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;  // gone already, or something not ours to remove
    }
}

RefreshLock::~RefreshLock() {
    if (!fd_.is_valid() || fd_.is_none()) return;
    try {
        unlock_and_close(fd_, held_);
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("releasing the credentials refresh lock");
    } catch (...) {
    }
}

}  // namespace cli::oauth
