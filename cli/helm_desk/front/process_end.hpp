// How the program ends when the world around it goes away: its standard output's reader left or its
// standard output takes no more writes, or a terminating signal (SIGTERM, SIGHUP) arrived; how a
// Ctrl+C ends it before the session takes Ctrl+C over; and what every ending undoes first.
#pragma once

#include <functional>

#include <nanobind/nanobind.h>

#include "cli/common/errors.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

// Standard output is gone (its reader closed the pipe): nothing the run still does can be seen.
// Ends the process at once, without a traceback, as a pipeline writer does when its reader leaves:
// status 141 (128 + SIGPIPE, what a shell reports for such a writer; 1 on Windows).
[[noreturn]] void end_for_closed_output();

// Gives every rich console `console` the closed-output ending above in place of rich's own (which
// raises SystemExit from inside whatever task was printing).
void end_at_closed_output(nb::handle console);

// Standard output takes no more writes (a full device, a descriptor open only for reading, a terminal
// that is gone): nothing the run still does can be seen. Ends the process at once with one line on
// standard error naming the failure for standard output ("[Errno 28] No space left on device:
// 'standard output'") and status 1. Like the closed-output ending, without exit hooks or the host's
// final flush, each of which would meet the failure again and report it once more.
[[noreturn]] void end_for_unwritable_output(nb::handle failure);

// The program has its exit status (the command returns or raises SystemExit): what is left in
// standard output and error is flushed now, and a stream that cannot take it is pointed at the null
// device, so that the host's own flush at exit has nothing left to fail on: that failure would end the
// process with status 120 in place of the program's. A reader of standard output that left is met by
// its raw file as at any other write (end_for_closed_output); a standard error that fails changes no
// status.
void flush_output_keeping_status();

// The raw file class for standard output: the host's file, whose write ends the process when the
// write fails (a closed pipe as end_for_closed_output, any other failure but a would-block as
// end_for_unwritable_output), wherever that write was asked for. The write runs on whichever thread
// writes; it waits for nothing but the write itself.
nb::handle output_file_ending_on_failure();

// SIGTERM and SIGHUP, where the host has them and nothing else (nohup, a parent) set their handling:
// the live regions are taken down and the terminal given back as it was when the handlers were
// installed (its modes, bracketed paste off, the cursor shown: the line editor and the question
// form change them until they end, which they do not when a signal ends the process), then the
// process ends by that same signal (a shell reports 128 + its number). A terminating signal that
// comes while the first one's ending is under way changes nothing. Call on the main thread
// before the session starts; returns what it replaced, for restore_signal_handlers once the
// session is over, which also sets the terminal's modes as found, should a clean-up have changed
// them after the session gave them back. The signals that stop the process or end it with a core
// are handled with them (terminal_signals.hpp).
nb::list install_terminating_signal_handlers();
void restore_signal_handlers(nb::handle replaced);

// What the session says before a terminating signal's ending above ends the process (the lines it
// gives up), while this lives: run on the loop's thread once the live regions are down, before
// the streams are flushed; its ordinary errors are dropped. The fallback ending of a loop that does
// not run the ending in time says nothing. One at a time (the session's); the innermost wins.
class LastWordsAtSignal {
public:
    explicit LastWordsAtSignal(std::function<void()> words);
    ~LastWordsAtSignal();
    LastWordsAtSignal(const LastWordsAtSignal&) = delete;
    LastWordsAtSignal& operator=(const LastWordsAtSignal&) = delete;

private:
    std::function<void()> previous_;
};

// Marks a step that holds the event loop's thread: the start-up configuration with its token
// refresh and browser login, the installer of --upgrade, the token refresh after a rejection. The
// loop cannot run a terminating signal's ending before such a step returns, so while one runs the
// handler above also raises SystemExit (128 + the signal's number) where the signal lands, as
// Ctrl+C raises KeyboardInterrupt there: the step unwinds at once with its clean-ups (the refresh
// lock let go, the installer killed, its temporary folder removed), and the loop, free again, runs
// the ending. Only a step on the main thread counts (signal handlers run there, and so does the
// loop); one on a worker thread holds no loop. Steps nest.
class LoopHeldStep {
public:
    LoopHeldStep();
    ~LoopHeldStep();
    LoopHeldStep(const LoopHeldStep&) = delete;
    LoopHeldStep& operator=(const LoopHeldStep&) = delete;

private:
    bool counted_ = false;
};

// What a step makes that the process must not leave behind: a child process it starts, a temporary
// folder it makes. Its guard undoes it when the step's scope ends, as cli::UndoGuard does (by an
// error, a Ctrl+C or the normal end alike); and while the step runs, an ending that comes first
// undoes it (undo_unfinished_steps): the endings above (a terminating signal, its fallback
// included; standard output gone or unwritable), the double Ctrl+C, and at a normal end the close
// of the session's loop, which would otherwise wait for a step still running on a worker thread
// (the installer of /upgrade).
class UndoneAtProcessEnd {
public:
    // `make()` makes the thing and returns the host calls that undo it, in their order (for a child:
    // kill, then wait, so that nothing it writes comes after its folder is removed). They may run
    // more than once and on any thread, also while the step itself runs them; their errors are
    // ignored. `make` runs under the lock the endings take, so an ending sees all of what it made
    // or nothing of it; once an ending that ends the process has begun, `make` waits until the
    // process is gone.
    explicit UndoneAtProcessEnd(const std::function<nb::list()>& make);
    // The same, for calls that set the modes of the terminal on `terminal_fd`: they run only where
    // the process may leave that terminal's modes (may_leave_terminal_modes, checked as they are
    // about to run): from the background of a live shell they would change the foreground job's.
    UndoneAtProcessEnd(const std::function<nb::list()>& make, nb::handle terminal_fd);
    // Runs the undo calls, each as cli::undo_quietly does (under nb::error_scope, never throwing),
    // then forgets them: an ending meanwhile runs them too, so none is left undone when the process
    // goes.
    ~UndoneAtProcessEnd();
    UndoneAtProcessEnd(const UndoneAtProcessEnd&) = delete;
    UndoneAtProcessEnd& operator=(const UndoneAtProcessEnd&) = delete;

private:
    long long token_ = 0;
    nb::list calls_;
    nb::object terminal_fd_ = nb::none();
};

// Runs the undo calls of every unfinished step, the last made first. `process_goes`: the process
// ends right after, and nothing new may be made meanwhile (see above).
void undo_unfinished_steps(bool process_goes);

// A Ctrl+C before the session takes Ctrl+C over (while the program loads, sets up the console or
// reads its command line) is the user's choice, not a fault: its KeyboardInterrupt leaves the
// program, and the host ends the process the way it ends an interrupted one (by SIGINT, which a
// shell reports as 130), but shows no traceback for it. `interrupt` is that KeyboardInterrupt, about
// to leave: the host's hook for uncaught errors (sys.excepthook) then shows nothing for it, and
// every other error as before.
void leave_interrupt_unreported(nb::handle interrupt);

// Runs `step`; a KeyboardInterrupt leaving it (or an error the host made of one: interrupt_behind,
// errors.hpp, whose interrupt leaves in its place) leaves unreported (above). A Ctrl+C that came
// while `step` ran C++ code only is still pending (the host raises it at its next Python step, which
// would be outside `step`): it is taken before `step` counts as done.
template <typename Step>
void with_interrupts_unreported(Step&& step) {
    try {
        step();
        run_pending_signal_handlers();
    } catch (nb::python_error& e) {
        nb::object interrupt = interrupt_behind(e);
        if (!interrupt.is_valid()) throw;
        leave_interrupt_unreported(interrupt);
        raise_instance(interrupt);
    }
}

}  // namespace cli::helm_desk
