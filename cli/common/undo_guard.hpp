// Undoing what a step made, written once for every way the step ends. Made right after the step
// makes something that must not outlive it unfinished (an open descriptor, a partial file, a child
// process, a temporary folder), the guard runs its undo when its scope ends: by an error, a Ctrl+C or
// the normal end alike, unless the step hands what it made on, finished, with release().
//
//   nb::object fd = os.attr("open")(path, flags);
//   cli::UndoGuard close_fd([&] { os.attr("close")(fd); });
//   nb::object file = os.attr("fdopen")(fd, "rb");  // a failure here closes the descriptor
//   close_fd.release();                             // the file owns the descriptor now
//
// The undo runs in the destructor, so it never replaces the error that unwinds the scope: an error
// of its own (a Ctrl+C landing in it included) is dropped, as a best-effort undo's is, and it never
// throws. It runs under nb::error_scope: a destructor may run while the host has an error set, which
// it leaves as it was. A clean-up whose failure the normal path must report (the close of a file
// written) is done on that path too, before release() or before the scope ends.
#pragma once

#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

namespace cli {

// Runs `undo` as a guard does: best effort, whatever error the host has set left as it was, no error
// of its own let out.
template <typename Undo>
void undo_quietly(Undo&& undo) noexcept {
    nanobind::error_scope kept_error;
    try {
        undo();
    } catch (...) {
        // Best effort: what ended the step (or its result) is what the caller hears about.
    }
}

template <typename Undo>
class UndoGuard {
public:
    explicit UndoGuard(Undo undo) noexcept(std::is_nothrow_move_constructible_v<Undo>) : undo_(std::move(undo)) {}
    ~UndoGuard() {
        if (armed_) undo_quietly(undo_);
    }
    UndoGuard(const UndoGuard&) = delete;
    UndoGuard& operator=(const UndoGuard&) = delete;

    // What the step made is finished and handed on: the guard undoes nothing.
    void release() noexcept { armed_ = false; }

private:
    Undo undo_;
    bool armed_ = true;
};

}  // namespace cli
