// Python exceptions from C++: raising (the one way to raise TypeError and the rest), the "ordinary
// error" test, the Ctrl+C / ordinary-error triage, failure texts, `raise ... from`, and exception
// classes made at module init.
//
// Catching only ordinary errors (CancelledError, KeyboardInterrupt and SystemExit pass untouched):
//   try { ... } catch (nb::python_error& e) {
//       if (!cli::is_ordinary(e)) throw;
//       report(cli::error_text(e));
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace cli {

namespace nb = nanobind;

// Raises `type(message)` (a Python exception class) as nb::python_error.
[[noreturn]] void raise(nb::handle type, std::string_view message);
// Raises an exception instance as is (the same object, not a copy).
[[noreturn]] void raise_instance(nb::handle exc);
// Sets the error indicator to the exception instance `exc` (the same object, with its traceback)
// and returns: for code that reports an error through the indicator rather than by throwing.
void set_raised(nb::handle exc) noexcept;
// `raise exc from cause`.
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);

// An error of class Exception: what the program handles as a failure. CancelledError,
// KeyboardInterrupt, SystemExit and GeneratorExit are not ordinary.
bool is_ordinary(const nb::python_error& e);

// Runs `step` for its effect alone: an ordinary error it raises is dropped, an interrupt passes.
// For a clean-up whose own failure must not hide the error that called for it, or that has nobody
// left to tell.
template <typename Step>
void best_effort(Step step) {
    try {
        step();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
}

// Runs the handlers of the signals that came since the host last ran them, and throws what one
// raised (Ctrl+C's KeyboardInterrupt, a terminating signal's SystemExit). The host runs them only
// between Python steps, or inside a call that the signal itself cut short (on the main thread); a
// signal that came between two host calls, or that the kernel gave another thread, is not seen by
// a wait made of host calls alone (a pause, a lock tried without waiting) until that wait ends. Such
// a wait calls this each round, before it pauses. Does nothing on a thread other than the main one.
void run_pending_signal_handlers();

// The KeyboardInterrupt that `e` is: `e` itself, or the interrupt the host raised it from (3.11
// turns an interrupt that lands in a class's __set_name__ into a RuntimeError whose cause it is);
// else a null object.
nb::object interrupt_behind(const nb::python_error& e);

// What a step that a Ctrl+C press may end came to, kept so that the handling (which may await)
// runs after the catch handler, where co_await is allowed:
//   InterruptOrFailure outcome;
//   try { co_await step(); } catch (nb::python_error& e) { outcome.take(e); }
//   if (outcome.interrupted) ...;
//   if (outcome.failure) ...;
struct InterruptOrFailure {
    bool interrupted = false;                 // KeyboardInterrupt
    std::optional<nb::python_error> failure;  // an ordinary error
    // Call inside the catch handler only: keeps KeyboardInterrupt or an ordinary error and rethrows
    // anything else (CancelledError, SystemExit) untouched.
    void take(nb::python_error& e);
};

// The failure text: `str(exc)`, or the exception's type name when that is empty.
nb::str error_text(nb::handle exc);
nb::str error_text(const nb::python_error& e);

// An OSError's own words ("Permission denied"), without the file name its text adds; error_text
// when it has none (an error made with a message only).
nb::str os_error_words(const nb::python_error& e);

// The type name of an exception (e.g. "TimeoutError").
nb::str error_type_name(nb::handle exc);

// A new exception class `module.name` deriving from `base`, stored in the module's dict.
nb::object make_exception_class(nb::module_& m, const char* name, nb::handle base = PyExc_Exception,
                                const char* doc = nullptr);

}  // namespace cli
