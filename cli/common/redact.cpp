#include "cli/common/redact.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"

namespace cli::redact {

namespace {

// One character of the normalised copy, and the bytes [begin, end) of the text that spelled it.
struct Unit {
    Py_UCS4 ch;
    std::size_t begin;
    std::size_t end;
};
using Units = std::vector<Unit>;

// Levels of escaping decoded: JSON holding an HTML page that quotes a percent-encoded address.
constexpr int kDecodingPasses = 3;
// The longest name in the HTML table with ";" ("CounterClockwiseContourIntegral;"), and the longest
// of the names a browser also reads without the ";" ("frac12", "middot").
constexpr std::size_t kLongestReferenceName = 31;
constexpr std::size_t kLongestNameWithoutSemicolon = 6;

// Where a line ends, as the host's str.splitlines sees it (a terminal, a browser or a log viewer
// starts a new line at some of them).
bool is_line_break(Py_UCS4 ch) {
    return (ch >= '\n' && ch <= '\r') || (ch >= 0x1c && ch <= 0x1e) || ch == 0x85 || ch == 0x2028 || ch == 0x2029;
}

// A character no terminal shows: a control character (other than a line break and the tab),
// which the cleaners of shown text remove anyway, and the default-ignorable code points (zero
// width spaces and joiners, the soft hyphen, bidirectional and other format characters, variation
// selectors, tags), which a terminal draws as nothing. A secret with these in it reads whole.
bool is_invisible(Py_UCS4 ch) {
    if (ch < 0x20) return ch != '\t' && !is_line_break(ch);
    if (ch >= 0x7f && ch <= 0x9f) return ch != 0x85;
    return ch == 0xad || ch == 0x34f || ch == 0x61c || ch == 0x115f || ch == 0x1160 || ch == 0x17b4 || ch == 0x17b5 ||
           (ch >= 0x180b && ch <= 0x180f) || (ch >= 0x200b && ch <= 0x200f) || (ch >= 0x202a && ch <= 0x202e) ||
           (ch >= 0x2060 && ch <= 0x206f) || ch == 0x3164 || (ch >= 0xfe00 && ch <= 0xfe0f) || ch == 0xfeff ||
           ch == 0xffa0 || (ch >= 0xfff0 && ch <= 0xfff8) || (ch >= 0x1bca0 && ch <= 0x1bca3) ||
           (ch >= 0x1d173 && ch <= 0x1d17a) || (ch >= 0xe0000 && ch <= 0xe0fff);
}
bool is_blank(Py_UCS4 ch) { return ch == ' ' || ch == '\t'; }
bool is_ascii_alnum(Py_UCS4 ch) { return ch < 0x80 && std::isalnum(static_cast<int>(ch)); }
bool is_ascii_punctuation(Py_UCS4 ch) { return ch < 0x80 && std::ispunct(static_cast<int>(ch)); }

int hex_value(Py_UCS4 ch) {
    if (ch >= '0' && ch <= '9') return static_cast<int>(ch - '0');
    if (ch >= 'a' && ch <= 'f') return static_cast<int>(ch - 'a' + 10);
    if (ch >= 'A' && ch <= 'F') return static_cast<int>(ch - 'A' + 10);
    return -1;
}

int digit_value(Py_UCS4 ch, bool hex) {
    if (hex) return hex_value(ch);
    return ch >= '0' && ch <= '9' ? static_cast<int>(ch - '0') : -1;
}

// The characters of `utf8` that show: escape sequences and invisible characters left out (their
// bytes fall inside a match that spans them, so they are masked with it).
Units code_points(std::string_view utf8) {
    Units out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        if (utf8[i] == '\x1b') {
            i += text::escape_sequence_length(utf8, i);
            continue;
        }
        auto [ch, length] = text::utf8_at(utf8, i);
        if (length == 0) {  // ASCII, or a stray byte read as itself
            ch = static_cast<unsigned char>(utf8[i]);
            length = 1;
        }
        if (!is_invisible(ch)) out.push_back({ch, i, i + length});
        i += length;
    }
    return out;
}

// True when `unit` was spelled by an escape: by more bytes than its character's own UTF-8.
bool is_escaped(const Unit& unit) {
    const std::size_t own = unit.ch < 0x80 ? 1 : unit.ch < 0x800 ? 2 : unit.ch < 0x10000 ? 3 : 4;
    return unit.end - unit.begin > own;
}

// One level of escapes decoded, each decoded character spanning the units that spelled it.
class Decoder {
public:
    explicit Decoder(const Units& in) : in_(in) { out_.reserve(in.size()); }

    // The decoded copy; nullopt when nothing in `in` was an escape.
    std::optional<Units> run() {
        while (at_ < in_.size()) {
            if (!(backslash_escape() || character_reference() || percent_escape())) emit(in_[at_].ch, 1);
        }
        if (!decoded_) return std::nullopt;
        return std::move(out_);
    }

private:
    Py_UCS4 ch(std::size_t offset) const { return at_ + offset < in_.size() ? in_[at_ + offset].ch : 0; }

    // `ch` for the next `count` units.
    void emit(Py_UCS4 decoded, std::size_t count) {
        out_.push_back({decoded, in_[at_].begin, in_[at_ + count - 1].end});
        decoded_ = decoded_ || count > 1;
        at_ += count;
    }

    // The value of the `count` hex digits at `offset`, or -1.
    long hex_digits(std::size_t offset, std::size_t count) const {
        long value = 0;
        for (std::size_t k = 0; k < count; ++k) {
            int digit = hex_value(ch(offset + k));
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    // A UTF-16 unit written as `marker` after the escape character and 4 hex digits ("\u002B", "%u20AC"); a surrogate
    // pair so written (one after the other) as its one character.
    bool utf16_escape(Py_UCS4 marker) {
        if (ch(1) != marker) return false;
        const long unit = hex_digits(2, 4);
        if (unit < 0) return false;
        if (unit >= 0xd800 && unit <= 0xdbff && ch(6) == ch(0) && ch(7) == marker) {
            const long low = hex_digits(8, 4);
            if (low >= 0xdc00 && low <= 0xdfff) {
                emit(static_cast<Py_UCS4>(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00)), 12);
                return true;
            }
        }
        emit(static_cast<Py_UCS4>(unit), 6);
        return true;
    }

    // Bytes each written as `marker` and 2 hex digits ("%C3%A9", "\xc3\xa9", `width` units each):
    // one UTF-8 sequence as its one character; a byte that starts none as the Latin-1 character
    // of that value (what an escape of a Latin-1 writer means, and Python's ascii()).
    bool byte_escapes(std::string_view marker) {
        const std::size_t width = marker.size() + 2;
        auto byte_at = [&](std::size_t offset) -> int {
            for (std::size_t k = 0; k < marker.size(); ++k) {
                if (ch(offset + k) != static_cast<unsigned char>(marker[k])) return -1;
            }
            return static_cast<int>(hex_digits(offset + marker.size(), 2));
        };
        const int lead = byte_at(0);
        if (lead < 0) return false;
        std::string bytes(1, static_cast<char>(lead));
        for (std::size_t k = 1; lead >= 0x80 && k < 4; ++k) {
            int next = byte_at(width * k);
            if (next < 0 || (next & 0xc0) != 0x80) break;
            bytes += static_cast<char>(next);
        }
        auto [decoded, length] = text::utf8_at(bytes, 0);
        if (length == 0) {
            emit(static_cast<Py_UCS4>(lead), width);
        } else {
            emit(decoded, width * length);
        }
        return true;
    }

    // The escapes of JSON and of the string literals of Python, JavaScript and their kin:
    // "\u002B" (a surrogate pair as one character), "\u{2B}", "\U0000002B", "\x2b" (bytes of UTF-8
    // as their character), "\n", "\r", "\t", a backslash before a line break (a continuation) and
    // before a blank or any ASCII punctuation ("\/", "\"", "\\", "\+", "\ " as a shell or a pattern
    // writes them) standing for it.
    bool backslash_escape() {
        if (ch(0) != '\\') return false;
        const Py_UCS4 kind = ch(1);
        if (kind == 'u' && ch(2) == '{') return braced_code_point();
        if (kind == 'u') return utf16_escape('u');
        if (kind == 'U') {
            const long value = hex_digits(2, 8);
            if (value < 0 || value > 0x10ffff) return false;
            emit(static_cast<Py_UCS4>(value), 10);
            return true;
        }
        if (kind == 'x') return byte_escapes("\\x");
        const Py_UCS4 plain = kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
        if (plain == '\n' || plain == '\r' || plain == '\t' || is_line_break(plain) || is_ascii_punctuation(plain) ||
            plain == ' ') {
            emit(plain, 2);
            return true;
        }
        return false;
    }

    // "\u{2B}": 1 to 6 hex digits in braces (past leading zeros, which drop_leading_zeros left out).
    bool braced_code_point() {
        std::size_t end = 3;
        long value = 0;
        for (int digit; end < 9 && (digit = hex_value(ch(end))) >= 0; ++end) value = value * 16 + digit;
        if (end == 3 || ch(end) != '}' || value > 0x10ffff) return false;
        emit(static_cast<Py_UCS4>(value), end + 1);
        return true;
    }

    // "&#43;", "&#x2B;", "&#X2b;" and "&plus;", each with or without its ";" where a browser reads
    // it so (numbers always; names only for the short list the table holds without ";").
    bool character_reference() {
        if (ch(0) != '&') return false;
        if (ch(1) == '#') return numeric_reference();
        std::size_t length = 0;
        while (length < kLongestReferenceName && is_ascii_alnum(ch(1 + length))) ++length;
        if (length == 0) return false;
        if (ch(1 + length) == ';' && named_reference(length, true)) return true;
        for (std::size_t prefix = std::min(length, kLongestNameWithoutSemicolon); prefix >= 2; --prefix) {
            if (named_reference(prefix, false)) return true;
        }
        return false;
    }

    bool numeric_reference() {
        const bool hex = ch(2) == 'x' || ch(2) == 'X';
        const std::size_t first = hex ? 3 : 2;
        std::size_t end = first;
        unsigned long value = 0;
        for (int digit; (digit = digit_value(ch(end), hex)) >= 0; ++end) {
            value = std::min(value * (hex ? 16 : 10) + static_cast<unsigned long>(digit), 0x110000ul);
        }
        if (end == first || value == 0 || value > 0x10ffff) return false;
        emit(static_cast<Py_UCS4>(value), ch(end) == ';' ? end + 1 : end);
        return true;
    }

    // The name of `length` characters after "&" (and its ";" when `with_semicolon`), looked up in
    // the host's HTML table; its value may be two characters, each spanning the whole reference.
    bool named_reference(std::size_t length, bool with_semicolon) {
        std::string key;
        for (std::size_t k = 1; k <= length; ++k) key += static_cast<char>(ch(k));
        if (with_semicolon) key += ';';
        if (!table_) table_ = py::import("html.entities").attr("html5");
        nb::str name = py::text(key);
        PyObject* value = PyDict_GetItemWithError(table_.ptr(), name.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        const std::size_t count = key.size() + 1;
        const Py_ssize_t characters = PyUnicode_GET_LENGTH(value);
        for (Py_ssize_t k = 0; k < characters; ++k) {
            out_.push_back({PyUnicode_READ_CHAR(value, k), in_[at_].begin, in_[at_ + count - 1].end});
        }
        decoded_ = true;
        at_ += count;
        return true;
    }

    // "%2B" or "%2b", the bytes of one UTF-8 sequence ("%C3%A9") as its one character, and the
    // "%u20AC" of JavaScript's escape().
    bool percent_escape() {
        if (ch(0) != '%') return false;
        return utf16_escape('u') || byte_escapes("%");
    }

    const Units& in_;
    Units out_;
    std::size_t at_ = 0;
    bool decoded_ = false;
    nb::object table_;
};

// The length of the opening at `i` of an escape whose number may carry leading zeros ("&#", "&#x",
// "&#X", and JavaScript's "\\u{"), and whether its digits are hex; 0 when none opens there.
std::size_t number_opening(const Units& units, std::size_t i, bool& hex) {
    auto at = [&](std::size_t k) { return i + k < units.size() ? units[i + k].ch : Py_UCS4(0); };
    if (at(0) == '&' && at(1) == '#') {
        hex = at(2) == 'x' || at(2) == 'X';
        return hex ? 3 : 2;
    }
    hex = true;
    return at(0) == '\\' && at(1) == 'u' && at(2) == '{' ? 3 : 0;
}

// Leading zeros of a numeric character reference or of a braced code point say nothing
// ("&#x00002B;" is "&#x2B;", "\\u{00002B}" is "\\u{2B}") and may run on for any length: each one that
// another digit follows is left out, as an invisible character is (its bytes fall inside the
// escape's span), so an escape reads in a few characters wherever a quote's or a piece's end cuts
// it. A zero no digit follows yet ("&#0x2B", or the last one read) stays.
void drop_leading_zeros(Units& units) {
    Units out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size();) {
        bool hex = false;
        const std::size_t opening = number_opening(units, i, hex);
        if (opening == 0) {
            out.push_back(units[i++]);
            continue;
        }
        for (const std::size_t digits = i + opening; i < digits; ++i) out.push_back(units[i]);
        while (i + 1 < units.size() && units[i].ch == '0' && digit_value(units[i + 1].ch, hex) >= 0) ++i;
    }
    units = std::move(out);
}

// The characters of `utf8` with its escapes decoded, level by level; when `inside` is given, each
// byte of it that an escape of any level spans past its first is marked there.
Units decoded(std::string_view utf8, std::vector<bool>* inside = nullptr) {
    Units units = code_points(utf8);
    for (int pass = 0; pass < kDecodingPasses; ++pass) {
        drop_leading_zeros(units);
        std::optional<Units> decoded = Decoder(units).run();
        if (!decoded) break;
        units = std::move(*decoded);
        for (std::size_t i = 0; inside && i < units.size(); ++i) {
            std::fill(inside->begin() + static_cast<std::ptrdiff_t>(units[i].begin) + 1,
                      inside->begin() + static_cast<std::ptrdiff_t>(units[i].end), true);
        }
        // An invisible character an escape spelled goes too, before the next level is read:
        // "%2%E2%80%8BB" (an address quoted twice with a zero-width space in it) is "%2B" there.
        std::erase_if(units, [](const Unit& unit) { return is_invisible(unit.ch) && is_escaped(unit); });
    }
    return units;
}

// The copy that is searched: escapes decoded, letters in one case, a blank as "+", and each line
// break dropped with the blanks and tabs around it.
// When the text goes on past `utf8`, the blanks that end it are left out: a line break past its end
// may drop them.
Units normalised(std::string_view utf8, bool goes_on = false) {
    const Units units = decoded(utf8);
    Units out;
    out.reserve(units.size());
    std::size_t before_blanks = 0;  // out's size before the blanks that end it
    bool after_break = false;
    for (const Unit& unit : units) {
        if (is_line_break(unit.ch)) {
            out.resize(before_blanks);
            after_break = true;
        } else if (is_blank(unit.ch)) {
            if (!after_break) out.push_back({unit.ch == ' ' ? Py_UCS4('+') : unit.ch, unit.begin, unit.end});
        } else {
            Py_UCS4 folded = unit.ch < 0x80 ? static_cast<Py_UCS4>(std::tolower(static_cast<int>(unit.ch)))
                                            : Py_UNICODE_TOLOWER(unit.ch);
            out.push_back({folded, unit.begin, unit.end});
            before_blanks = out.size();
            after_break = false;
        }
    }
    if (goes_on) out.resize(before_blanks);
    return out;
}

// A secret's match: the bytes of the text it covers, and the secret's index.
struct Hit {
    std::size_t begin;
    std::size_t end;
    std::size_t secret;
};

// A secret as searched for: its normalised characters and their borders (Knuth-Morris-Pratt).
struct Needle {
    std::vector<Py_UCS4> chars;
    std::vector<std::size_t> border;
    std::size_t secret;
};

std::vector<Needle> needles_of(std::span<const nb::object> secrets) {
    std::vector<Needle> out;
    for (std::size_t s = 0; s < secrets.size(); ++s) {
        if (!py::is_str(secrets[s]) || !py::truthy(secrets[s])) continue;
        Needle needle{{}, {}, s};
        for (const Unit& unit : normalised(py::utf8(secrets[s]))) needle.chars.push_back(unit.ch);
        if (needle.chars.empty()) continue;
        needle.border.assign(needle.chars.size() + 1, 0);
        for (std::size_t i = 1, k = 0; i < needle.chars.size(); ++i) {
            while (k > 0 && needle.chars[i] != needle.chars[k]) k = needle.border[k];
            if (needle.chars[i] == needle.chars[k]) ++k;
            needle.border[i + 1] = k;
        }
        out.push_back(std::move(needle));
    }
    return out;
}

// What a look through a window of a text found: the secrets' matches (by where they start, overlaps
// merged) and where the part to show ends.
struct Scan {
    std::vector<Hit> hits;
    std::size_t end;
};

// The matches of `needles` in `window`, whose part up to `cut` (a character's edge) is to be shown.
// When the text goes on past the cut (`continues`), the part ends before any secret it may hold the
// beginning of (redact.hpp): the earliest start of a beginning of a secret that reaches the last
// kEdgeUnits characters before the cut (as the normalised copy counts them, so what an escape cut
// in two or left undecoded spells after it does not hide it) moves the end back to there, and the
// end never falls inside a match. The window past the cut is read only to decode an escape the cut
// goes through, and to find a match that crosses it.
Scan scan(std::string_view window, std::size_t cut, bool continues, const std::vector<Needle>& needles) {
    Scan out{{}, cut};
    if (needles.empty()) return out;
    const Units units = normalised(window, continues);
    const std::size_t before_cut = static_cast<std::size_t>(
        std::partition_point(units.begin(), units.end(), [cut](const Unit& unit) { return unit.begin < cut; }) -
        units.begin());
    const std::size_t edge_from = before_cut > kEdgeUnits ? before_cut - kEdgeUnits : 0;
    for (const Needle& needle : needles) {
        std::size_t dangling = units.size();  // where the earliest beginning near the end starts
        std::size_t after_match = 0;          // a beginning inside a match is masked with it
        for (std::size_t i = 0, k = 0; i < units.size(); ++i) {
            while (k > 0 && units[i].ch != needle.chars[k]) k = needle.border[k];
            if (units[i].ch == needle.chars[k]) ++k;
            if (k == needle.chars.size()) {
                out.hits.push_back({units[i + 1 - k].begin, units[i].end, needle.secret});
                k = needle.border[k];
                if (i < before_cut) {
                    dangling = units.size();  // what began before it was that match, or did not go on
                    after_match = i + 1;
                }
            }
            if (continues && k > 0 && i >= edge_from && i < before_cut && i + 1 - k >= after_match)
                dangling = std::min(dangling, i + 1 - k);
        }
        if (dangling < units.size()) out.end = std::min(out.end, units[dangling].begin);
    }
    std::sort(out.hits.begin(), out.hits.end(),
              [](const Hit& a, const Hit& b) { return a.begin != b.begin ? a.begin < b.begin : a.end > b.end; });
    std::vector<Hit> merged;
    for (const Hit& hit : out.hits) {
        if (!merged.empty() && hit.begin < merged.back().end) {
            merged.back().end = std::max(merged.back().end, hit.end);
        } else {
            merged.push_back(hit);
        }
    }
    for (const Hit& hit : merged) {
        if (hit.begin < out.end && out.end < hit.end) out.end = hit.begin;
    }
    std::erase_if(merged, [&](const Hit& hit) { return hit.end > out.end; });
    out.hits = std::move(merged);
    return out;
}

// `text` with each of `hits` shown as its secret's masked form.
std::string shown_with(std::string_view text, std::span<const nb::object> secrets, const std::vector<Hit>& hits) {
    std::string out;
    out.reserve(text.size());
    std::size_t shown = 0;
    for (const Hit& hit : hits) {
        out.append(text.substr(shown, hit.begin - shown));
        out += py::utf8(text::mask_secret(secrets[hit.secret]));
        shown = hit.end;
    }
    out.append(text.substr(shown));
    return out;
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) == 0x80; }

// The byte where the character after the first `characters` of `utf8` starts.
std::size_t byte_offset(std::string_view utf8, std::size_t characters) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < utf8.size(); ++at) {
        if (!is_continuation_byte(utf8[at]) && seen++ == characters) break;
    }
    return at;
}

std::size_t characters_in(std::string_view utf8) {
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char b) { return !is_continuation_byte(b); }));
}

nb::str characters_of(nb::handle text, std::size_t from, std::size_t to) {
    PyObject* part = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(from), static_cast<Py_ssize_t>(to));
    if (!part) throw nb::python_error();
    return nb::steal<nb::str>(part);
}

// The byte where the last `characters` of `utf8` start.
std::size_t start_of_last(std::string_view utf8, std::size_t characters) {
    std::size_t at = utf8.size();
    for (std::size_t seen = 0; at > 0 && seen < characters;) {
        if (!is_continuation_byte(utf8[--at])) ++seen;
    }
    return at;
}

// A piece of the longest size that cannot end before a secret's beginning (it holds little else
// than that beginning and what reads as nothing: line breaks, blanks, invisible characters and their
// escapes) is split in two: what it decodes to, each character's spelling (up to the cut) and one line
// break for each run of breaks and blanks, is held over to the front of the next piece, and the rest,
// which reads as nothing, is shown. The secret is then read whole there, the next piece reading as this
// one did; what is held over is shown after what read as nothing, not lost.
struct HeldOver {
    std::string shown;
    std::string held;
};

HeldOver hold_over(std::string_view window, std::size_t cut) {
    HeldOver out;
    std::size_t shown = 0;
    auto hold = [&](const Unit& unit) {
        const std::size_t end = std::min(unit.end, cut);
        out.shown.append(window.substr(shown, unit.begin - shown));
        out.held.append(window.substr(unit.begin, end - unit.begin));
        shown = end;
    };
    std::vector<bool> inside(window.size() + 1, false);
    const Units units = decoded(window, &inside);
    auto before_cut = [&](std::size_t i) { return i < units.size() && units[i].begin < cut; };
    for (std::size_t i = 0; before_cut(i);) {
        std::size_t run_end = i;  // a run of blanks and breaks: held as its first break when it holds one
        std::optional<std::size_t> first_break;
        while (before_cut(run_end) && (is_blank(units[run_end].ch) || is_line_break(units[run_end].ch))) {
            if (!first_break && is_line_break(units[run_end].ch)) first_break = run_end;
            ++run_end;
        }
        if (run_end == i) {
            hold(units[i++]);
        } else if (first_break || !before_cut(run_end)) {
            // Blanks up to the cut read as "+" only if no break follows past it: held as nothing.
            if (first_break) hold(units[*first_break]);
            i = run_end;
        } else {
            while (i < run_end) hold(units[i++]);
        }
    }
    // The last characters before the cut are held too: an escape the cut goes through (of any level,
    // even one that spells nothing) is read whole in the next piece.
    std::size_t tail = std::max(shown, start_of_last(window.substr(0, cut), kLookaheadCharacters));
    while (tail > shown && (inside[tail] || is_continuation_byte(window[tail]))) --tail;
    out.shown.append(window.substr(shown, tail - std::min(shown, tail)));
    out.held.append(window.substr(tail, cut - std::min(tail, cut)));
    return out;
}

bool maskable(nb::handle secret) { return py::is_str(secret) && py::len(secret) > 8; }

}  // namespace

std::vector<nb::object> maskable_only(std::span<const nb::object> secrets) {
    std::vector<nb::object> out;
    for (const nb::object& secret : secrets) {
        if (maskable(secret)) out.push_back(secret);
    }
    return out;
}

nb::str quote(nb::handle text, std::span<const nb::object> secrets, std::size_t limit) {
    nb::str whole = py::str(text);
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(whole.ptr()));
    const std::vector<Needle> needles = needles_of(secrets);
    if (length <= limit) {
        if (needles.empty()) return whole;
        std::string utf8 = py::utf8(whole);
        Scan found = scan(utf8, utf8.size(), false, needles);
        return found.hits.empty() ? whole : py::text(shown_with(utf8, secrets, found.hits));
    }
    std::string window = py::utf8(characters_of(whole, 0, limit + kLookaheadCharacters));
    Scan found = scan(window, byte_offset(window, limit), true, needles);
    std::string_view shown(window.data(), found.end);
    std::string quoted = shown_with(shown, secrets, found.hits);
    quoted += " \u2026 (" + std::to_string(length - characters_in(shown)) + " more characters not shown)";
    return py::text(quoted);
}

void mask_in_pieces(nb::handle text, std::span<const nb::object> secrets,
                    const std::function<void(std::string_view)>& take) {
    nb::str whole = py::str(text);
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(whole.ptr()));
    const std::vector<Needle> needles = needles_of(secrets);
    std::size_t piece = kPieceCharacters;
    std::string held;  // what a piece held over to the front of the next (hold_over)
    for (std::size_t at = 0; at < length || !held.empty();) {
        run_pending_signal_handlers();
        const bool last = length - at <= piece;
        std::string window = held +
                             py::utf8(characters_of(whole, at, last ? length : at + piece + kLookaheadCharacters));
        const std::size_t cut = last ? window.size()
                                     : held.size() + byte_offset(std::string_view(window).substr(held.size()), piece);
        Scan found = scan(window, cut, !last, needles);
        if (found.end == 0 && piece < kLongestPieceCharacters) {
            piece *= 2;  // a secret spelled over more than a piece: read it whole in a longer one
            continue;
        }
        // The part of the window this piece is done with: up to its end, or to the cut when held over.
        const std::size_t done = found.end > 0 ? found.end : cut;
        if (done > held.size()) {
            at += characters_in(std::string_view(window).substr(held.size(), done - held.size()));
        }
        if (found.end > 0) {
            take(shown_with(std::string_view(window.data(), found.end), secrets, found.hits));
            held.erase(0, std::min(held.size(), done));
        } else {
            HeldOver split = hold_over(window, cut);
            take(split.shown);
            held = std::move(split.held);
        }
        piece = kPieceCharacters;
    }
}

bool shows_secret(nb::handle text, nb::handle secret) {
    if (!maskable(secret) || !py::is_str(text)) return false;
    const nb::object secrets[] = {nb::borrow(secret)};
    std::string utf8 = py::utf8(text);
    return !scan(utf8, utf8.size(), false, needles_of(secrets)).hits.empty();
}

}  // namespace cli::redact
