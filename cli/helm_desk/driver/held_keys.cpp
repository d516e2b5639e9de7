#include "cli/helm_desk/driver/held_keys.hpp"

#include <memory>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/terminal_mode_calls.hpp"
#include "cli/common/undo_guard.hpp"
#include "cli/helm_desk/driver/commands.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/ui/shell_input.hpp"

namespace cli::helm_desk::driver {

namespace {

// The prompt line's object when it is a toolkit prompt; else null.
ShellInput* toolkit_shell(DriverState& s) {
    if (!nb::isinstance<ShellInput>(s.shell_input)) return nullptr;
    auto* shell = nb::inst_ptr<ShellInput>(s.shell_input);
    return shell->uses_prompt_toolkit() ? shell : nullptr;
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

PromptTerminal::PromptTerminal(DriverState& s) : s_(s) {
    try {
        s_.held_keys->terminal = TerminalKeys::open(s_.shell_input);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
}

PromptTerminal::~PromptTerminal() {
    undo_quietly([&] { s_.held_keys->terminal.reset(); });  // the line modes back
}

KeyWatch::KeyWatch(DriverState& s, bool leave_at_once) : s_(s), leave_at_once_(leave_at_once) {
    if (leave_at_once_ && leave_typed(*s_.held_keys)) {
        s_.stop_event.attr("set")();
        return;
    }
    HeldKeys& held = *s_.held_keys;
    if (s_.terminal_unwatchable || held.watch != nullptr || !held.terminal) return;
    keys_ = held.terminal.get();
    keys_->renew_modes();
    held.watch = this;
    resume();
}

KeyWatch::~KeyWatch() {
    if (s_.held_keys->watch != this) return;
    s_.held_keys->watch = nullptr;
    undo_quietly([&] { pause(); });  // the loop may be closing: it reads nothing any more then
}

void KeyWatch::resume() {
    if (reading_ || keys_ == nullptr || s_.held_keys->lent || s_.terminal_unwatchable) return;
    // The loop may hold the callback a little past this watch: it checks that the watch is alive.
    std::weak_ptr<DriverState> weak = s_.weak_from_this();
    nb::object on_input = nb::cpp_function([weak, watch = this] {
        auto st = weak.lock();
        if (st && st->held_keys->watch == watch) watch->on_keys();
    });
    try {
        s_.loop.attr("add_reader")(keys_->fd(), on_input);
    } catch (nb::python_error& e) {
        // A loop that cannot watch a file (NotImplementedError) leaves the keys to the prompt line.
        if (!is_ordinary(e)) throw;
        s_.terminal_unwatchable = true;
        return;
    }
    reading_ = true;
}

void KeyWatch::pause() {
    if (!reading_) return;
    reading_ = false;
    best_effort([&] { s_.loop.attr("remove_reader")(keys_->fd()); });
}

void KeyWatch::catch_up() {
    if (!reading_) return;
#ifndef _WIN32
    // A job in the background may not read its terminal: the read would stop it (SIGTTIN) as it ends.
    bool foreground = false;
    best_effort([&] { foreground = runs_in_foreground(keys_->fd()); });
    if (!foreground) return;
#endif
    best_effort([&] { keys_->renew_modes(); });
    on_keys();
}

void KeyWatch::on_keys() {
    if (!reading_) return;
    try {
        for (nb::handle key_press : keys_->read()) take_key(*s_.held_keys, key_press);
        tell_budget_of_held_lines(s_);
        if (keys_->closed()) {
            // The terminal is gone (or fails its reads): the prompt line reports it as it comes.
            s_.terminal_unwatchable = true;
            pause();
            if (leave_at_once_ && !keys_->failed()) s_.stop_event.attr("set")();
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
    // Should the session be ending, nothing is read any more.
    undo_quietly([&] { take_back_unread_keys(s_); });  // what the form read and left, after the keys held
    if (held_.watch != nullptr) undo_quietly([&] { held_.watch->resume(); });
}

void DriverState::install_continue_handler() {
    // A job stopped and continued finds the modes its shell left (a stop the program saw gave them
    // back and sets its own again itself, terminal_signals.hpp; SIGSTOP is seen by nothing): in the
    // foreground, the prompt line or the form that runs reads in its raw mode again, and a watch
    // that reads in the key-reading modes. In the background the terminal is left alone.
    std::weak_ptr<DriverState> weak = weak_from_this();
    nb::object on_continue = nb::cpp_function([weak] {
        auto st = weak.lock();
        if (!st || renew_running_application_modes()) return;
        HeldKeys& held = *st->held_keys;
        if (held.watch == nullptr || held.lent || !held.terminal) return;
        held.terminal->renew_modes();
    });
    best_effort([&] {
        nb::object signum = nb::getattr(py::import("signal"), "SIGCONT", nb::none());
        if (signum.is_none()) return;  // not on this platform
        loop.attr("add_signal_handler")(signum, on_continue);
        continue_signal = signum;
    });
}

void DriverState::remove_continue_handler() {
    if (!continue_signal.is_valid()) return;
    nb::object signum = std::move(continue_signal);
    undo_quietly([&] { loop.attr("remove_signal_handler")(signum); });
}

void hand_held_keys_to_prompt(DriverState& s) {
    HeldKeys& held = *s.held_keys;
    if (held.terminal) held.terminal->renew_modes();
    ShellInput* shell = toolkit_shell(s);
    if (held.lines.empty() || shell == nullptr) return;
    nb::list keys;
    for (const HeldKeys::Line& line : held.lines)
        for (nb::handle key_press : line.keys) keys.append(key_press);
    held.lines.clear();
    shell->give_keys(keys);
}

void take_back_unread_keys(DriverState& s) {
    ShellInput* shell = toolkit_shell(s);
    if (shell == nullptr) return;
    for (nb::handle key_press : shell->take_back_keys()) take_key(*s.held_keys, key_press);
    tell_budget_of_held_lines(s);
}

void drop_open_held_line(DriverState& s) {
    HeldKeys& held = *s.held_keys;
    if (!held.lines.empty() && held.lines.back().typed.ending() == TypedLine::Ending::kOpen) held.lines.pop_back();
}

void take_keys_the_terminal_holds(DriverState& s) {
    if (s.held_keys->watch != nullptr) s.held_keys->watch->catch_up();
}

nb::list take_unsent_held_lines(DriverState& s, bool& left) {
    nb::list unsent;
    for (const HeldKeys::Line& line : s.held_keys->lines) {
        if (leaves(line)) {
            left = true;  // what follows a leave was never meant to go out
            break;
        }
        if (line.typed.ending() != TypedLine::Ending::kEnter) continue;
        nb::str text = line.typed.known() ? py::strip(line.typed.text())
                                          : nb::str("(a line edited with history or completion keys)");
        if (py::len(text) > 0) unsent.append(text);
    }
    s.held_keys->lines.clear();
    return unsent;
}

}  // namespace cli::helm_desk::driver
