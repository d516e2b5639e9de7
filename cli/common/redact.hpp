// Keeping a known secret out of text that is shown or raised (error texts, debug lines), for
// example a service reply that echoes the token back.
//
// A secret is looked for in a normalised copy of the text, so that no list of spellings has to be
// known in advance; what matches is masked in the text as shown, over the exact characters that
// spelled it there. The copy:
//   - leaves out what a terminal does not show: escape sequences, control characters other than
//     line breaks and the tab, and the default-ignorable code points (zero-width characters, the
//     soft hyphen, bidirectional and other format characters), raw or decoded;
//   - decodes the escapes of JSON and of string literals ("\u002B" and "\u002b", surrogate pairs,
//     "\u{2B}", "\U0000002B", "\x2b" with UTF-8 bytes as their character, "\n", a backslash before
//     a line break, a blank or ASCII punctuation), HTML character references (decimal,
//     hexadecimal in either case, leading zeros, the named ones of the HTML table, ";" left out where
//     a browser accepts that) and percent escapes (either case of hex, UTF-8 sequences, a byte that
//     starts none as its Latin-1 character, JavaScript's "%u20AC"); a text escaped up to three times
//     over (JSON holding an HTML page that quotes an address) is decoded level by level;
//   - holds letters in one case, and a blank as "+" (a form's encoding writes a blank as "+");
//   - drops each line break (LF, CR and the others str.splitlines knows, escaped or not) with the
//     blanks and tabs on either side of it, so a secret wrapped over two lines, indented or not,
//     is found whole.
// The secret is normalised the same way. Only a whole secret is masked: a text that echoes a part
// of it keeps that part, as it did before any of this. A secret split at one of its own blanks by a
// line break is not found (the blank goes with the break), nor one cut by visible text (markup such
// as "<wbr>", an escape sequence that is itself escaped as "\u001b[0m").
// Cost: linear in the size of the text for each secret (a fixed number of decoding passes, a
// linear search); a named reference costs one lookup in the host's table.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace cli::redact {

namespace nb = nanobind;

// `text` (UTF-8) with every occurrence of each of `secrets`, in any spelling above, replaced by
// that secret's masked form (text::mask_secret); where two secrets overlap, the one that starts
// first (the longer at one start) is shown. A secret that is not text, or empty, is skipped.
std::string secrets_in(std::string_view text, std::span<const nb::object> secrets);

// `text` (str) with `secret` masked as above. A secret that is not text, or too short for the mask
// to hide anything (8 characters or fewer), leaves the text unchanged.
nb::str secret_in(nb::handle text, nb::handle secret);

// True when `text` (str) holds `secret` in one of the spellings above (with the same length rule).
bool shows_secret(nb::handle text, nb::handle secret);

}  // namespace cli::redact
