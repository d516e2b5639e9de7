// Keeping a known secret out of text that is shown or raised (error texts, debug lines), for
// example a service reply that echoes the token back.
//
// A secret is looked for in a normalised copy of the text, so that no list of spellings has to be
// known in advance; what matches is masked in the text as shown, over the exact characters that
// spelled it there. The copy:
//   - leaves out what a terminal does not show: escape sequences, control characters other than
//     line breaks and the tab, and the default-ignorable code points (zero-width characters, the
//     soft hyphen, bidirectional and other format characters): raw ones before any escape is
//     decoded ("%2<U+200B>B" is "%2B"), and those an escape spells after each level is decoded
//     (before the next level is: "%2%E2%80%8BB" is "%2B" there);
//   - decodes the escapes of JSON and of string literals ("\u002B" and "\u002b", surrogate pairs,
//     "\u{2B}" with any leading zeros, "\U0000002B", "\x2b" with UTF-8 bytes as their character,
//     "\n", a backslash before a line break, a blank or ASCII punctuation), HTML character
//     references (decimal, hexadecimal in either case, leading zeros, the named ones of the HTML
//     table, ";" left out where a browser accepts that) and percent escapes (either case of hex,
//     UTF-8 sequences, a byte that starts none as its Latin-1 character, JavaScript's "%u20AC"); a
//     text escaped up to three times over (JSON holding an HTML page that quotes an address) is
//     decoded level by level;
//   - holds letters in one case, and a blank as "+" (a form's encoding writes a blank as "+");
//   - drops each line break (LF, CR and the others str.splitlines knows, escaped or not) with the
//     blanks and tabs on either side of it, so a secret wrapped over two lines, indented or not,
//     is found whole.
// The secret is normalised the same way. Only a whole secret is masked: a text that echoes a part
// of it keeps that part, as it did before any of this. A secret split at one of its own blanks by a
// line break is not found (the blank goes with the break), nor one cut by visible text (markup such
// as "<wbr>", an escape sequence that is itself escaped as "\u001b[0m").
// Cost: linear in the size of what is looked through for each secret (a fixed number of decoding
// passes, a linear search); a named reference costs one lookup in the host's table. The normalised
// copy takes some 24 bytes a character, so a text of any length is never looked through whole: a
// failure line quotes a bounded part of it (quote), and a line shown whole is masked piece by piece
// (mask_in_pieces), checking for signals between pieces.
//
// Where a quote or a piece ends, the text goes on. Whatever before the end may be the beginning of a
// secret that continues past it (a prefix of the secret in any spelling above, an escape the end cuts
// in two, one left undecoded because the text read past the end ran out) is not part of it: the part
// ends before the earliest beginning of a secret that reaches its last kEdgeUnits characters (of the
// normalised copy, where blanks that run to the end of what was read count for nothing: a line break
// past it may drop them) and does not go on into a whole match before the end, and never inside a match.
// A quote then leaves that out, and the next piece starts there, so a secret spelled in fewer
// characters than a piece is always seen whole (one spelled in more is read in a longer piece, up to
// kLongestPieceCharacters; past that, the beginning is held over to the next piece, which reads it
// whole with what follows).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

namespace cli::redact {

namespace nb = nanobind;

// How much of a service's text a failure line quotes (its body, its message), in characters.
inline constexpr std::size_t kQuoteCharacters = 4096;
// How much of a whole failure line is shown, in characters: a line may hold a quote and its own words.
inline constexpr std::size_t kLineCharacters = 16384;
// The characters of a line shown whole that are masked at a time.
inline constexpr std::size_t kPieceCharacters = 65536;
// The most characters a piece grows to when a secret's beginning keeps it from ending sooner.
inline constexpr std::size_t kLongestPieceCharacters = 4 * kPieceCharacters;
// The characters past a quote's or a piece's end that are read to decode an escape the end cuts.
inline constexpr std::size_t kLookaheadCharacters = 1024;
// How near its end a part holds the beginning of a secret that makes it end before it (see above):
// more than any escape the end may leave undecoded spans in the normalised copy (the longest, a named
// reference, 33; the leading zeros of a numeric reference or a braced code point read as nothing
// but the last one read).
inline constexpr std::size_t kEdgeUnits = 64;

// `text` (str) as a failure line quotes it: its first `limit` characters with every occurrence of
// each of `secrets`, in any spelling above, replaced by that secret's masked form
// (text::mask_secret), then " … (N more characters not shown)"; a text of `limit` characters or
// fewer whole, masked. Where two secrets overlap, the one that starts first (the longer at one
// start) is shown. A secret that is not text, or empty, is skipped. Cost bounded by `limit`.
nb::str quote(nb::handle text, std::span<const nb::object> secrets, std::size_t limit = kQuoteCharacters);

// All of `text` (str), masked as quote masks it, handed to `take` piece by piece (each of about
// kPieceCharacters characters, more where a secret is spelled over more than that). Pending signal
// handlers run before each piece.
void mask_in_pieces(nb::handle text, std::span<const nb::object> secrets,
                    const std::function<void(std::string_view)>& take);

// The secrets of `secrets` long enough for the mask to hide anything (more than 8 characters): a
// shorter one is shown as it is wherever a token is shown in part.
std::vector<nb::object> maskable_only(std::span<const nb::object> secrets);

// True when `text` (str) holds `secret` in one of the spellings above (a secret of 8 characters or
// fewer never).
bool shows_secret(nb::handle text, nb::handle secret);

}  // namespace cli::redact
