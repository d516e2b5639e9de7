// Keys typed at the terminal while the prompt-shell line does not have the keyboard: while the
// session holds (a history replay, a reconnect) and while a turn runs. They are the prompt line's
// keys: the terminal is read the way the prompt reads it (each key as typed, not echoed: the
// prompt line shows them once it comes back), the keys are kept in the order typed, one line (up
// to its Enter) at a time, and the next prompt line takes them all as if typed at it, one key per
// round of the loop; what follows the key that ends it comes back here for the line after. So
// they are edited, recalled, searched and completed there. No key reaches the agent as bytes.
// While the input loop runs (PromptTerminal), the terminal stays in the key-reading modes between
// the prompt lines, so no key typed in a hand-over meets the terminal's own line editing.
//
// While the session holds, a line that is "/exit" or "/quit" and Ctrl+D at an empty line end the
// session at once (as far as TypedLine can follow the line's editing); during a turn they wait,
// as any line does, for the prompt line after the turn. Ctrl+C keeps raising its signal, and
// drops the line being typed (drop_open_held_line) as it does at the prompt line; the lines ended
// before it stay. When the session ends, every whole line typed and never taken is said so
// (lines_left.hpp).
//
// Requires: the prompt shell on a POSIX terminal (ui/terminal_keys.hpp) and a loop that can
// watch a file descriptor; elsewhere nothing is read early. A question asked during a turn takes
// the keyboard (QuestionTakesKeyboard) and the reading resumes after it.
#pragma once

#include <deque>
#include <memory>

#include <nanobind/nanobind.h>

#include "cli/helm_desk/ui/terminal_keys.hpp"
#include "cli/helm_desk/ui/typed_line.hpp"

namespace cli::helm_desk::driver {
namespace nb = nanobind;

struct DriverState;

// The keys typed and not yet taken by a prompt line, one entry per line, oldest first; only the
// last may be open (no Enter yet).
class KeyWatch;
struct HeldKeys {
    struct Line {
        nb::list keys;  // the toolkit's KeyPress objects
        TypedLine typed;
    };
    std::deque<Line> lines;
    std::unique_ptr<TerminalKeys> terminal;  // while the input loop runs (PromptTerminal); else null
    KeyWatch* watch = nullptr;               // the watch reading now, if any
    bool lent = false;                       // a question has the keyboard: nothing reads it early
};

// The prompt line's terminal, kept in the key-reading modes, while it lives (the input loop's frame).
class PromptTerminal {
public:
    explicit PromptTerminal(DriverState& s);
    ~PromptTerminal();
    PromptTerminal(const PromptTerminal&) = delete;
    PromptTerminal& operator=(const PromptTerminal&) = delete;

private:
    DriverState& s_;
};

// Reads the terminal's keys into DriverState::held_keys while it lives (from a coroutine's frame
// inside the input loop's PromptTerminal).
class KeyWatch {
public:
    // `leave_at_once`: while the session holds, a leave typed (before or now) ends the session.
    KeyWatch(DriverState& s, bool leave_at_once);
    ~KeyWatch();
    KeyWatch(const KeyWatch&) = delete;
    KeyWatch& operator=(const KeyWatch&) = delete;

    void pause();   // stops reading
    void resume();  // reads again
    // Reads what the terminal holds now, while reading: keys that came in while the toolkit had
    // the terminal in its line mode become readable when the key-reading modes return, and no
    // readiness report tells of them until the next key.
    void catch_up();

private:
    void on_keys();

    DriverState& s_;
    bool leave_at_once_;
    TerminalKeys* keys_ = nullptr;  // null when nothing is read
    bool reading_ = false;
};

// A question's form or line prompt has the keyboard while this lives: the key watch of the turn,
// if any, pauses.
class QuestionTakesKeyboard {
public:
    explicit QuestionTakesKeyboard(DriverState& s);
    ~QuestionTakesKeyboard();
    QuestionTakesKeyboard(const QuestionTakesKeyboard&) = delete;
    QuestionTakesKeyboard& operator=(const QuestionTakesKeyboard&) = delete;

private:
    DriverState& s_;
    HeldKeys& held_;
};

// Hands every held key to the prompt line about to read (ShellInput::give_keys): it takes them as
// typed, up to the key that ends it (an Enter that accepts the line, not one that ends a search).
// The terminal is put back in the key-reading modes first, should it have lost them.
void hand_held_keys_to_prompt(DriverState& s);

// Takes back the keys a prompt line or a question's form read and left unread
// (ShellInput::take_back_keys), after any still held: they stay the driver's until the next line.
void take_back_unread_keys(DriverState& s);

// A Ctrl+C while the prompt line does not have the keyboard: the line being typed (the keys after
// the last line's end) is dropped, as the prompt line drops its text. Keys the terminal had not
// handed over yet it discards itself (KeyReadingModes).
void drop_open_held_line(DriverState& s);

// The keys the terminal holds for the watch reading now (KeyWatch::catch_up), if one reads.
void take_keys_the_terminal_holds(DriverState& s);

// The whole lines held and never taken, as they will read (lines_left.hpp), up to a leave typed
// among them (`left` is then set), which are dropped with the rest; a line whose editing TypedLine
// cannot follow is named as such.
nb::list take_unsent_held_lines(DriverState& s, bool& left);

}  // namespace cli::helm_desk::driver
