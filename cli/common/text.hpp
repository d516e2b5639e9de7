// Text safety for the terminal: secret masking, control-character stripping, rich markup escaping
// and printing of the program's own markup.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nanobind/nanobind.h>

namespace cli::text {

namespace nb = nanobind;

// A secret as shown anywhere: its first 8 characters followed by "…" (short values likewise).
nb::str mask_secret(nb::handle secret);

// The code point of the UTF-8 sequence that starts at utf8[i] and its length in bytes; length 0 for
// a byte that starts no well-formed sequence of two to four bytes (ASCII included).
std::pair<Py_UCS4, size_t> utf8_at(std::string_view utf8, size_t i);

// The length in bytes of the escape sequence (CSI, OSC and its kin, a two-character ESC form) that
// starts with the ESC at utf8[i], as strip_control removes it; the rest of the text when unended.
size_t escape_sequence_length(std::string_view utf8, size_t i);

// The bidirectional format characters, the one rule every cleaner below applies: the marks
// U+061C, U+200E and U+200F, the embeddings and overrides U+202A-U+202E and the isolates
// U+2066-U+2069.
bool is_bidi_control(Py_UCS4 ch);

// Service text made safe for a terminal: escape sequences (CSI, OSC, two-character ESC forms), C0/C1
// control characters other than newline and tab, DEL, and the bidirectional controls (is_bidi_control)
// are removed. Printable text is unchanged. This is the rule for names, labels, titles (step titles
// included), recommended questions, forms, the picker, error and debug lines: a bidirectional
// control there reorders what follows it, so "invoice<U+202E>txt.exe" would read as "invoiceexe.txt".
nb::str strip_control(nb::handle text);
std::string strip_control(std::string_view utf8);

// Prose (answers, commentary, thinking, agent_thinking lines included): as strip_control, except
// that the bidirectional controls stay, since right-to-left writing needs them and prose is not
// read as a name.
nb::str strip_control_in_prose(nb::handle text);

// The lone surrogates the host decodes bytes that are not UTF-8 to, each replaced by U+FFFD: text
// that encodes as UTF-8 (a line typed or pasted, before it goes out).
nb::str without_lone_surrogates(nb::handle text);

// Only the bidirectional controls removed, as strip_control removes them: for a display that shows
// the other control characters visibly by itself (the toolkit's forms and bottom toolbar).
nb::str strip_bidi_controls(nb::handle text);

// True when `text` (a str) holds any control character at all: C0 (newline and tab included), DEL,
// C1 or a bidirectional control. For a value handed on as one line to another program (an address
// for the browser launcher), where even a line break changes what it does.
bool has_control(nb::handle text);

// A path or file name as a line shows it: the bytes of a name that is not UTF-8 (the lone
// surrogates the host decodes them to) as "\xNN" escapes, which say which bytes they are where a
// terminal would show "?" or refuse the line. Any other text is unchanged.
nb::str shown_name(nb::handle name);

// rich.markup.escape(text): text placed inside markup shows as typed (a trailing backslash included).
nb::str escape_markup(nb::handle text);

// str(value) ready to sit inside our own markup: control characters and escape sequences removed
// (as strip_control), then markup escaped.
nb::str markup_safe(nb::handle value);

// console.print(markup) for the program's own markup (service text only through markup_safe or a
// Text): emoji codes and highlighting off, so what is shown is what was written.
void print_markup(nb::handle console, nb::handle markup);

// rich.text.Text(text) with optional style, never parsed as markup.
nb::object plain_text(nb::handle text, const char* style = nullptr);

}  // namespace cli::text
