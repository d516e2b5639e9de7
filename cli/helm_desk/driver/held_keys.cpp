#include "cli/helm_desk/driver/held_keys.hpp"

#include <memory>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/driver/commands.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/ui/prompt_line.hpp"
#include "cli/helm_desk/ui/terminal_modes.hpp"

namespace cli::helm_desk::driver {

namespace {

// The prompt session whose line takes the held keys; None without a toolkit prompt.
nb::object prompt_session(DriverState& s) {
    if (s.shell_input.is_none() || !py::truthy(s.shell_input.attr("uses_prompt_toolkit"))) return nb::none();
    return s.shell_input.attr("_prompt_session");
}

// The prompt's input when it reads a POSIX terminal (the toolkit's Vt100Input); else None.
nb::object terminal_keys_input(DriverState& s) {
    nb::object session = prompt_session(s);
    if (session.is_none()) return nb::none();
    nb::object input = session.attr("input");
    if (!nb::hasattr(input, "read_keys") || !nb::hasattr(input, "stdin_reader")) return nb::none();
    if (!py::truthy(py::import("os").attr("isatty")(input.attr("fileno")()))) return nb::none();
    // A terminal that fails its reads then closes the input instead of being read again and again.
    watch_terminal_reads(session);
    return input;
}

HeldKeys::Line& open_line(HeldKeys& held) {
    if (held.lines.empty() || held.lines.back().typed.ending() != TypedLine::Ending::kOpen) held.lines.emplace_back();
    return held.lines.back();
}

void take_key(HeldKeys& held, nb::handle key_press) {
    HeldKeys::Line& line = open_line(held);
    line.keys.append(key_press);
    line.typed.take(key_press);
}

// A whole line that leaves the session: "/exit" or "/quit", or the end of input.
bool leaves(const HeldKeys::Line& line) {
    if (line.typed.ending() == TypedLine::Ending::kEndOfInput) return true;
    return line.typed.ending() == TypedLine::Ending::kEnter && line.typed.known() &&
           is_leave_command(py::strip(line.typed.text()));
}

bool leave_typed(const HeldKeys& held) {
    for (const HeldKeys::Line& line : held.lines)
        if (leaves(line)) return true;
    return false;
}

// A whole line held to go out (not blank, not a leave): from then on the user's line waits, and
// only its going out renews the reconnect budget.
void tell_budget_of_held_lines(DriverState& s) {
    for (const HeldKeys::Line& line : s.held_keys->lines) {
        if (line.typed.ending() != TypedLine::Ending::kEnter || leaves(line)) continue;
        if (!line.typed.known() || py::len(py::strip(line.typed.text())) > 0) {
            s.reconnect_budget.line_waits(loop_time());
            return;
        }
    }
}

}  // namespace

KeyWatch::KeyWatch(DriverState& s, bool leave_at_once) : s_(s), leave_at_once_(leave_at_once) {
    if (leave_at_once_ && leave_typed(*s_.held_keys)) {
        s_.stop_event.attr("set")();
        return;
    }
    if (s_.terminal_unwatchable || s_.held_keys->watch != nullptr) return;
    try {
        input_ = terminal_keys_input(s_);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        input_ = nb::none();
    }
    if (input_.is_none()) return;
    modes_ = hold_terminal_modes(input_);
    s_.held_keys->watch = this;
    resume();
}

KeyWatch::~KeyWatch() {
    if (s_.held_keys->watch != this) return;
    s_.held_keys->watch = nullptr;
    try {
        pause();
    } catch (...) {
        // The loop is closing: it reads nothing any more.
    }
}

void KeyWatch::resume() {
    if (reading_ || input_.is_none() || s_.held_keys->lent || s_.terminal_unwatchable) return;
    // The loop may hold the callback a little past this watch: it checks that the watch is alive.
    std::weak_ptr<DriverState> weak = s_.weak_from_this();
    nb::object on_input = nb::cpp_function([weak, watch = this] {
        auto st = weak.lock();
        if (st && st->held_keys->watch == watch) watch->on_keys();
    });
    try {
        s_.loop.attr("add_reader")(input_.attr("fileno")(), on_input);
    } catch (nb::python_error& e) {
        // A loop that cannot watch a file (NotImplementedError) leaves the keys to the prompt line.
        if (!is_ordinary(e)) throw;
        s_.terminal_unwatchable = true;
        return;
    }
    reading_ = true;
    modes_given_back_.emplace([&] {
        set_key_reading_modes(modes_);
        // The modes set again with SIGTTOU blocked (give_terminal_modes_back says why), in host
        // calls only, as an ending of the process runs them.
        nb::list undo;
        if (modes_.is_none()) return undo;
        nb::handle termios = py::import("termios"), signal = py::import("signal");
        nb::handle partial = py::import("functools").attr("partial");
        nb::object ttou = nb::make_tuple(signal.attr("SIGTTOU"));
        undo.append(partial(signal.attr("pthread_sigmask"), signal.attr("SIG_BLOCK"), ttou));
        undo.append(partial(termios.attr("tcsetattr"), modes_[0], termios.attr("TCSANOW"), modes_[1]));
        undo.append(partial(signal.attr("pthread_sigmask"), signal.attr("SIG_UNBLOCK"), ttou));
        return undo;
    });
}

void KeyWatch::pause() {
    if (!reading_) return;
    reading_ = false;
    best_effort([&] { s_.loop.attr("remove_reader")(input_.attr("fileno")()); });
    modes_given_back_.reset();  // gives the terminal's modes back
}

void KeyWatch::on_keys() {
    if (!reading_) return;
    try {
        for (nb::handle key_press : input_.attr("read_keys")()) take_key(*s_.held_keys, key_press);
        tell_budget_of_held_lines(s_);
        if (py::truthy(input_.attr("closed"))) {
            // The terminal is gone (or fails its reads): the prompt line reports it as it comes.
            s_.terminal_unwatchable = true;
            pause();
            if (leave_at_once_ && terminal_read_failure(input_.attr("stdin_reader")).is_none())
                s_.stop_event.attr("set")();
            return;
        }
    } catch (nb::python_error& e) {
        // Nothing of a failed look at the terminal may reach the loop's handler as a traceback.
        if (!is_ordinary(e)) throw;
        s_.terminal_unwatchable = true;
        pause();
        return;
    }
    if (leave_at_once_ && leave_typed(*s_.held_keys)) s_.stop_event.attr("set")();
}

QuestionTakesKeyboard::QuestionTakesKeyboard(DriverState& s) : s_(s), held_(*s.held_keys) {
    held_.lent = true;
    if (held_.watch != nullptr) held_.watch->pause();
}

QuestionTakesKeyboard::~QuestionTakesKeyboard() {
    held_.lent = false;
    try {
        take_back_unread_keys(s_);  // what the form read and left, typed after the keys held
    } catch (...) {
        // The session is ending: nothing is read any more.
    }
    if (held_.watch == nullptr) return;
    try {
        held_.watch->resume();
    } catch (...) {
        // The session is ending: nothing is read any more.
    }
}

void hand_held_keys_to_prompt(DriverState& s) {
    HeldKeys& held = *s.held_keys;
    if (held.lines.empty()) return;
    nb::object session = prompt_session(s);
    if (session.is_none()) return;
    nb::list keys;
    for (const HeldKeys::Line& line : held.lines)
        for (nb::handle key_press : line.keys) keys.append(key_press);
    held.lines.clear();
    nb::module_::import_("prompt_toolkit.input.typeahead").attr("store_typeahead")(session.attr("input"), keys);
}

void take_back_unread_keys(DriverState& s) {
    nb::object session = prompt_session(s);
    if (session.is_none()) return;
    nb::object keys =
        nb::module_::import_("prompt_toolkit.input.typeahead").attr("get_typeahead")(session.attr("input"));
    for (nb::handle key_press : keys) take_key(*s.held_keys, key_press);
    tell_budget_of_held_lines(s);
}

nb::list take_unsent_held_lines(DriverState& s) {
    nb::list unsent;
    for (const HeldKeys::Line& line : s.held_keys->lines) {
        if (leaves(line)) break;  // what follows a leave was never meant to go out
        if (line.typed.ending() != TypedLine::Ending::kEnter) continue;
        nb::str text = line.typed.known() ? py::strip(line.typed.text())
                                          : nb::str("(a line edited with history or completion keys)");
        if (py::len(text) > 0) unsent.append(text);
    }
    s.held_keys->lines.clear();
    return unsent;
}

}  // namespace cli::helm_desk::driver
