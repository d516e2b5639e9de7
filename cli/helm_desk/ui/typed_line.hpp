// The text a prompt line will hold once it has taken keys typed before it had the keyboard, for
// the keys whose editing is plain to follow: characters, a paste, moves and deletions along a
// one-line text. Any other key (history, completion, a word or meta command, a move across lines)
// makes the text unknown: the prompt line alone can tell it then. A line ends at Enter, or at
// Ctrl+D while its text is known to be empty (the end of input).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace cli::helm_desk {

namespace nb = nanobind;

class TypedLine {
public:
    enum class Ending { kOpen, kEnter, kEndOfInput };

    // Takes one of the toolkit's KeyPress objects; true when it ended the line. Requires an open line.
    bool take(nb::handle key_press);

    Ending ending() const { return ending_; }
    bool known() const { return known_; }
    nb::str text() const;  // the text so far; meaningful only while known()

private:
    void insert(nb::handle data);
    void erase(size_t from, size_t to);

    std::u32string text_;
    size_t cursor_ = 0;
    bool known_ = true;
    Ending ending_ = Ending::kOpen;
};

}  // namespace cli::helm_desk
