#include "cli/helm_desk/front/process_end.hpp"

#include <cstdlib>
#include <functional>
#include <utility>

#include "cli/common/console_io.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/host_lock.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/main_thread_signals.hpp"
#include "cli/common/py.hpp"
#include "cli/common/runtime_class.hpp"
#include "cli/common/terminal_mode_calls.hpp"
#include "cli/common/undo_guard.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"
#include "cli/helm_desk/front/terminal_signals.hpp"
#include "cli/helm_desk/helm_desk.hpp"

namespace cli::helm_desk {

namespace {

#ifdef _WIN32
constexpr int kClosedOutputStatus = 1;
#else
constexpr int kClosedOutputStatus = 128 + 13;  // SIGPIPE
#endif
// A loop busy in a long call may not run the ending in time; the process then ends regardless.
constexpr double kSignalEndingGraceSeconds = 1.0;
constexpr const char* kTerminatingSignals[] = {"SIGTERM", "SIGHUP"};

// How many LoopHeldStep scopes are open. Changed and read on the main thread only, where the
// steps run and where the host runs signal handlers.
int g_loop_held_steps = 0;

// Set once the first terminating signal has its ending (and the fallback) under way; a later one then
// does nothing. Above all it raises nothing: raised while the first one unwinds a held step, it would
// cut short the clean-ups under way there (the installer's kill, the temporary folder's removal).
// Main thread only, like the handlers.
bool g_ending_under_way = false;

// What the session says before a terminating signal ends the process (LastWordsAtSignal). Holds
// no host object: it may outlive the interpreter.
std::function<void()> g_last_words;

// The steps here are best_effort: at this point a failing stream has nobody left to tell.

void flush_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        best_effort([&] {
            nb::object stream = sys_stream_or_none(name);
            if (!stream.is_none()) stream.attr("flush")();
        });
    }
}

// The undo calls of the unfinished steps (UndoneAtProcessEnd) by token, in the order made.
nb::dict unfinished_steps() {
    static Kept steps;
    return nb::borrow<nb::dict>(steps.get_or_make([] { return nb::dict(); }));
}

// Taken to make what a step holds and by the endings. Re-entrant: an ending may come on the thread
// that holds it (a signal handler that ran inside a `make`).
nb::handle unfinished_steps_lock() {
    static Kept lock;
    return lock.get_or_make([] { return py::import("threading").attr("RLock")(); });
}

// The terminal whose modes a step's undo calls set, by token, for the steps that set one.
nb::dict terminal_of_step() {
    static Kept terminals;
    return nb::borrow<nb::dict>(terminals.get_or_make([] { return nb::dict(); }));
}

long long g_last_step_token = 0;  // under the lock

// A step's undo calls are the process's to run now: a terminal's modes only where they are its to
// leave behind.
bool may_undo(nb::handle terminal_fd) {
    if (terminal_fd.is_none()) return true;
    bool ours = false;
    best_effort([&] { ours = may_leave_terminal_modes(terminal_fd); });
    return ours;
}

// The undo calls of the unfinished steps, in the order they run: the last step made first.
nb::list undo_calls() {
    nb::list tokens = nb::list(unfinished_steps().attr("keys")());
    tokens.reverse();
    nb::list calls;
    for (nb::handle token : tokens) {
        if (!may_undo(py::get(terminal_of_step(), token))) continue;
        calls.attr("extend")(unfinished_steps()[token]);
    }
    return calls;
}

// The terminal as the session found it. Held as descriptors, not streams: while the line editor
// waits, sys.stdout is its patch, whose writes another thread carries out later, after the end.
struct SavedTerminal {
    nb::object input_fd = nb::none();  // the terminal on standard input, whose modes are kept
    nb::object modes = nb::none();
    nb::object output_fd = nb::none();  // standard output, when it is a terminal that takes escape sequences
};

// What the line editor and the question form turn on and undo only when they end themselves.
constexpr char kEditorModesOff[] = "\x1b[?2004l\x1b[?25h";  // bracketed paste off, cursor shown

// The descriptor of sys.<name> when it is a terminal, else none.
nb::object terminal_fd(const char* name) {
    nb::object stream = sys_stream_or_none(name);
    if (stream.is_none()) return nb::none();
    nb::object fd = stream.attr("fileno")();
    return py::truthy(py::import("os").attr("isatty")(fd)) ? fd : nb::none();
}

// A process outside the terminal's foreground job leaves it alone: the terminal is that job's, and
// changing its modes from the background would stop the process (SIGTTOU) instead of ending it.
bool owns_terminal(nb::handle fd) { return runs_in_foreground(fd); }

// On the main thread before the session starts. Saves nothing where the streams are no terminals
// or the host has no terminal modes (Windows).
SavedTerminal save_terminal() {
    SavedTerminal saved;
    best_effort([&] {
        nb::object fd = terminal_fd("stdin");
        if (fd.is_none()) return;
        saved.modes = py::import("termios").attr("tcgetattr")(fd);
        saved.input_fd = fd;
    });
    best_effort([&] {
        if (!terminal_is_dumb()) saved.output_fd = terminal_fd("stdout");
    });
    return saved;
}

// The steps that give the terminal back, as host calls: the process's own terminal only, as checked
// now. The editor's modes are switched off before the line modes are set.
nb::list terminal_restoring_steps(const SavedTerminal& saved) {
    nb::handle partial = py::import("functools").attr("partial");
    nb::list steps;
    best_effort([&] {
        if (saved.output_fd.is_none() || !owns_terminal(saved.output_fd)) return;
        steps.append(partial(py::import("os").attr("write"), saved.output_fd,
                             nb::bytes(kEditorModesOff, sizeof kEditorModesOff - 1)));
    });
    best_effort([&] {
        if (saved.modes.is_none() || !owns_terminal(saved.input_fd)) return;
        steps.attr("extend")(mode_setting_calls(saved.input_fd, saved.modes));
    });
    return steps;
}

void give_terminal_back(const SavedTerminal& saved) {
    for (nb::handle step : terminal_restoring_steps(saved)) best_effort([&] { step(); });
}

// The run is over, its loop closed: whatever a task's clean-up set on the terminal meanwhile (a line
// editor or a form cancelled as the loop closed sets the modes it found, after the session gave the
// line modes back), the modes are the ones found. Nothing is written: what ended by itself has
// taken its own sequences back.
void give_terminal_modes_back_at_end(const SavedTerminal& saved) {
    best_effort([&] {
        if (saved.modes.is_none() || !owns_terminal(saved.input_fd)) return;
        if (py::import("termios").attr("tcgetattr")(saved.input_fd).equal(saved.modes)) return;
        for (nb::handle step : mode_setting_calls(saved.input_fd, saved.modes)) step();
    });
}

// The ending for a loop that does not run it in time: the unfinished steps undone (those there when
// the signal came), the terminal given back, then os._exit, all host callables, so it may run while
// the interpreter finalizes. An exit stack runs every step even when one fails, the last pushed first.
nb::object fallback_ending(int signum, const SavedTerminal& saved) {
    nb::object stack = py::import("contextlib").attr("ExitStack")();
    stack.attr("callback")(py::import("os").attr("_exit"), 128 + signum);
    nb::list steps = undo_calls();
    steps.attr("extend")(terminal_restoring_steps(saved));
    steps.reverse();
    for (nb::handle step : steps) stack.attr("callback")(step);
    return stack.attr("close");
}

// Runs on the loop thread (or the main thread when no loop runs), never inside a signal handler
// that interrupted a renderer change: the live regions take the locks that change holds.
[[noreturn]] void end_by_signal(int signum, const SavedTerminal& terminal) {
    best_effort([] { siblings::stop_live_regions(); });
    best_effort([] { undo_unfinished_steps(true); });
    if (g_last_words) best_effort(g_last_words);
    flush_streams();
    give_terminal_back(terminal);
    nb::handle signal = py::import("signal");
    best_effort([&] {
        signal.attr("signal")(signum, signal.attr("SIG_DFL"));
        signal.attr("raise_signal")(signum);
    });
    std::_Exit(128 + signum);  // only when the signal could not end the process itself
}

void on_terminating_signal(int signum, const SavedTerminal& terminal) {
    if (g_ending_under_way) return;
    nb::object loop;
    try {
        loop = py::import("asyncio").attr("get_running_loop")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    if (!loop.is_valid()) end_by_signal(signum, terminal);  // no loop, so no live region either
    nb::object ending = nb::cpp_function([terminal](int n) { end_by_signal(n, terminal); });
    loop.attr("call_soon_threadsafe")(ending, signum);
    nb::object timer =
        py::import("threading").attr("Timer")(kSignalEndingGraceSeconds, fallback_ending(signum, terminal));
    timer.attr("daemon") = true;
    {
        ThreadStartLeavingSignalsToMain leaving;
        timer.attr("start")();
    }
    g_ending_under_way = true;
    if (g_loop_held_steps > 0) raise_instance(nb::handle(PyExc_SystemExit)(128 + signum));
}

}  // namespace

void end_for_closed_output() {
    best_effort([] { undo_unfinished_steps(true); });
    // No exit hooks and no final flush: each would write to the closed pipe again.
    best_effort([] { console_io::stderr_stream().attr("flush")(); });
    std::_Exit(kClosedOutputStatus);
}

void end_for_unwritable_output(nb::handle failure) {
    best_effort([] { undo_unfinished_steps(true); });
    best_effort([&] {
        nb::object named =
            nb::handle(PyExc_OSError)(failure.attr("errno"), failure.attr("strerror"), "standard output");
        console_io::write_err("orvelo: " + py::utf8(error_text(named)) + "\n");
    });
    std::_Exit(1);
}

void flush_output_keeping_status() {
    for (const char* name : {"stdout", "stderr"}) {
        nb::object stream = sys_stream_or_none(name);
        if (stream.is_none()) continue;
        try {
            stream.attr("flush")();
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            // The descriptor, not the stream: every layer over it (the host's original stream
            // included, which it flushes at exit too) then writes its rest to the null device.
            best_effort([&] {
                nb::handle os = py::import("os");
                nb::object null_device = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
                os.attr("dup2")(null_device, stream.attr("fileno")());
                os.attr("close")(null_device);
                stream.attr("flush")();
            });
        }
    }
}

nb::handle output_file_ending_on_failure() {
    static Kept made;
    return made.get_or_make([] {
        nb::object file_io = py::import("io").attr("FileIO");
        nb::object base_write = file_io.attr("write");
        nb::dict body;
        body["write"] = nb::cpp_function(
            [base_write](nb::handle self, nb::handle data) -> nb::object {
                try {
                    return base_write(self, data);
                } catch (nb::python_error& e) {
                    if (e.matches(PyExc_BrokenPipeError)) end_for_closed_output();
                    if (!e.matches(PyExc_OSError) || e.matches(PyExc_BlockingIOError)) throw;
                    end_for_unwritable_output(e.value());
                }
            },
            nb::is_method(), nb::name("write"), nb::arg("b"));
        return runtime_class::make("_StandardOutputFile", nb::make_tuple(file_io), body,
                                   "Standard output's file: a write that fails ends the program.");
    });
}

void end_at_closed_output(nb::handle console) {
    console.attr("on_broken_pipe") = nb::cpp_function(&end_for_closed_output);
}

nb::list install_terminating_signal_handlers() {
    g_ending_under_way = false;
    nb::handle signal = py::import("signal");
    SavedTerminal saved = save_terminal();
    auto fd_or_none = [](nb::handle fd) { return fd.is_none() ? -1 : nb::cast<int>(fd); };
    install_terminal_signal_handlers(fd_or_none(saved.input_fd), fd_or_none(saved.output_fd));
    SavedTerminal saved_copy = saved;
    auto on_signal = [terminal = std::move(saved)](int signum, nb::handle /*frame*/) {
        on_terminating_signal(signum, terminal);
    };
    nb::object handler = nb::cpp_function(on_signal, nb::arg("signum"), nb::arg("frame").none());
    nb::list replaced;
    replaced.append(nb::cpp_function([terminal = saved_copy] { give_terminal_modes_back_at_end(terminal); }));
    for (const char* name : kTerminatingSignals) {
        nb::object signum = nb::getattr(signal, name, nb::none());
        if (signum.is_none()) continue;  // not on this platform
        best_effort([&] {
            nb::object previous = signal.attr("getsignal")(signum);
            if (!previous.is(signal.attr("SIG_DFL"))) return;
            signal.attr("signal")(signum, handler);
            replaced.append(nb::make_tuple(signum, previous));
        });
    }
    return replaced;
}

LastWordsAtSignal::LastWordsAtSignal(std::function<void()> words) : previous_(std::move(g_last_words)) {
    g_last_words = std::move(words);
}

LastWordsAtSignal::~LastWordsAtSignal() { g_last_words = std::move(previous_); }

LoopHeldStep::LoopHeldStep() {
    nb::handle threading = py::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    counted_ = true;
    ++g_loop_held_steps;
}

LoopHeldStep::~LoopHeldStep() {
    if (counted_) --g_loop_held_steps;
}

UndoneAtProcessEnd::UndoneAtProcessEnd(const std::function<nb::list()>& make) : UndoneAtProcessEnd(make, nb::none()) {}

UndoneAtProcessEnd::UndoneAtProcessEnd(const std::function<nb::list()>& make, nb::handle terminal_fd)
    : terminal_fd_(nb::borrow(terminal_fd)) {
    HostLockGuard hold(unfinished_steps_lock());
    calls_ = make();
    token_ = ++g_last_step_token;
    if (!terminal_fd_.is_none()) terminal_of_step()[nb::int_(token_)] = terminal_fd_;
    unfinished_steps()[nb::int_(token_)] = calls_;
}

UndoneAtProcessEnd::~UndoneAtProcessEnd() {
    if (may_undo(terminal_fd_))
        for (nb::handle call : calls_) undo_quietly(call);
    undo_quietly([&] {
        unfinished_steps().attr("pop")(nb::int_(token_), nb::none());
        terminal_of_step().attr("pop")(nb::int_(token_), nb::none());
    });
}

void undo_unfinished_steps(bool process_goes) {
    auto undo = [] {
        for (nb::handle call : undo_calls()) best_effort([&] { call(); });
    };
    if (!process_goes) {
        HostLockGuard hold(unfinished_steps_lock());
        undo();
        return;
    }
    // Never let go: a step about to make something new waits until the process is gone.
    unfinished_steps_lock().attr("acquire")();
    undo();
}

void restore_signal_handlers(nb::handle replaced) {
    restore_terminal_signal_handlers();
    nb::handle signal = py::import("signal");
    for (nb::handle entry : replaced) {
        if (!nb::isinstance<nb::tuple>(entry)) {
            entry();  // the terminal's modes as found (never raises)
            continue;
        }
        best_effort([&] { signal.attr("signal")(entry[0], entry[1]); });
    }
}

void leave_interrupt_unreported(nb::handle interrupt) {
    nb::handle sys = py::import("sys");
    nb::object previous = sys.attr("excepthook");
    nb::object unreported = nb::borrow(interrupt);
    sys.attr("excepthook") = nb::cpp_function(
        // Stays in place once used: the host calls it through a borrowed reference, which putting
        // the previous hook back from here would free while it runs.
        [previous, unreported](nb::handle type, nb::handle value, nb::handle traceback) -> nb::object {
            if (value.is(unreported)) return nb::none();
            return previous(type, value, traceback);
        },
        nb::name("excepthook"), nb::arg("type"), nb::arg("value").none(), nb::arg("traceback").none());
}

}  // namespace cli::helm_desk
