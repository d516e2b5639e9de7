#include "cli/common/text.hpp"

#include <optional>
#include <string>
#include <utility>

#include "cli/common/py.hpp"

namespace cli::text {

bool is_bidi_control(Py_UCS4 ch) {
    return ch == 0x061c || ch == 0x200e || ch == 0x200f || (ch >= 0x202a && ch <= 0x202e) ||
           (ch >= 0x2066 && ch <= 0x2069);
}

nb::str mask_secret(nb::handle secret) {
    nb::str s = py::str(secret);
    nb::object head = s[nb::slice(nb::none(), nb::int_(8), nb::none())];
    return nb::str(head + nb::str("\u2026"));
}

std::pair<Py_UCS4, size_t> utf8_at(std::string_view in, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    const unsigned char lead = byte(i);
    const size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                          : lead >= 0xe0 && lead <= 0xef ? 3
                          : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                         : 0;
    if (length == 0 || i + length > in.size()) return {0, 0};
    Py_UCS4 ch = lead & (0x7fu >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0u) != 0x80u) return {0, 0};
        ch = (ch << 6) | (byte(i + k) & 0x3fu);
    }
    return {ch, length};
}

size_t escape_sequence_length(std::string_view in, size_t i) {
    const size_t n = in.size();
    size_t j = i + 1;
    if (j < n && in[j] == '[') {  // CSI: parameters then one final byte 0x40-0x7E
        ++j;
        while (j < n && !(in[j] >= 0x40 && in[j] <= 0x7e)) ++j;
        return (j < n ? j + 1 : n) - i;
    }
    if (j < n && (in[j] == ']' || in[j] == 'P' || in[j] == '_' || in[j] == '^' || in[j] == 'X')) {
        // OSC / DCS / APC / PM / SOS: up to BEL or ESC '\'
        ++j;
        while (j < n && in[j] != '\a' && !(in[j] == 0x1b && j + 1 < n && in[j + 1] == '\\')) ++j;
        return (j >= n ? n : (in[j] == '\a' ? j + 1 : j + 2)) - i;
    }
    return (j < n ? j + 1 : n) - i;  // two-character form
}

namespace {

enum class Bidi { Remove, Keep };

bool is_control(Py_UCS4 ch) { return (ch < 0x20 && ch != '\n' && ch != '\t') || (ch >= 0x7f && ch <= 0x9f); }

std::string strip(std::string_view in, Bidi bidi) {
    std::string out;
    out.reserve(in.size());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c == 0x1b) {  // ESC: drop the whole sequence
            i += escape_sequence_length(in, i);
            continue;
        }
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // C1 controls (8-bit CSI and friends) and, where they go, the bidirectional controls:
            // the same code-point rule as the str paths. Bytes of no well-formed sequence pass.
            auto [ch, length] = utf8_at(in, i);
            if (length > 0) {
                if (!is_control(ch) && !(bidi == Bidi::Remove && is_bidi_control(ch))) out.append(in.substr(i, length));
                i += length;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

nb::str strip(nb::handle text, Bidi bidi) {
    nb::str s = py::str(text);
    // Fast path: most service text holds no control characters at all.
    Py_ssize_t len = PyUnicode_GET_LENGTH(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    bool clean = true;
    for (Py_ssize_t i = 0; i < len && clean; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (is_control(ch) || (bidi == Bidi::Remove && is_bidi_control(ch))) clean = false;
    }
    if (clean) return s;
    return py::text(strip(std::string_view(py::utf8(s)), bidi));
}

}  // namespace

std::string strip_control(std::string_view in) { return strip(in, Bidi::Remove); }

nb::str strip_control(nb::handle text) { return strip(text, Bidi::Remove); }

bool has_control(nb::handle text) {
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text.ptr()); i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(text.ptr(), i);
        if (ch < 0x20 || ch == 0x7f || is_control(ch) || is_bidi_control(ch)) return true;
    }
    return false;
}

nb::str strip_control_in_prose(nb::handle text) { return strip(text, Bidi::Keep); }

namespace {

// `text` with each code point passed through `map`, which gives the code point to keep in its place
// or nothing to drop it; `text` itself comes back when nothing changed.
template <class Map>
nb::str remapped(nb::handle text, Map map) {
    nb::str s = py::str(text);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s.ptr());
    std::u32string kept;
    bool changed = false;
    for (Py_ssize_t i = 0; i < len; ++i) {
        const Py_UCS4 ch = PyUnicode_READ_CHAR(s.ptr(), i);
        const std::optional<Py_UCS4> to = map(ch);
        changed = changed || to != ch;
        if (to) kept.push_back(static_cast<char32_t>(*to));
    }
    if (!changed) return s;
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size()));
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

}  // namespace

nb::str without_lone_surrogates(nb::handle text) {
    // A str holds no surrogate pairs: every surrogate in it is one byte that was not UTF-8.
    return remapped(text,
                    [](Py_UCS4 ch) -> std::optional<Py_UCS4> { return ch >= 0xd800 && ch <= 0xdfff ? 0xfffd : ch; });
}

nb::str strip_bidi_controls(nb::handle text) {
    return remapped(text, [](Py_UCS4 ch) -> std::optional<Py_UCS4> {
        if (is_bidi_control(ch)) return std::nullopt;
        return ch;
    });
}

nb::str escape_markup(nb::handle text) { return nb::str(py::import("rich.markup").attr("escape")(py::str(text))); }

nb::str markup_safe(nb::handle value) { return escape_markup(strip_control(value)); }

void print_markup(nb::handle console, nb::handle markup) {
    console.attr("print")(markup, nb::arg("emoji") = false, nb::arg("highlight") = false);
}

nb::object plain_text(nb::handle text, const char* style) {
    nb::object cls = py::import("rich.text").attr("Text");
    if (style) return cls(py::str(text), nb::arg("style") = style);
    return cls(py::str(text));
}

nb::str shown_name(nb::handle name) {
    nb::str text = py::str(name);
    if (PyUnicode_IS_ASCII(text.ptr())) return text;
    nb::object bytes;
    try {
        bytes = text.attr("encode")("utf-8", "surrogateescape");
    } catch (nb::python_error& e) {
        // A surrogate no byte decodes to (text from elsewhere than a name): shown as "\udXXX".
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        bytes = text.attr("encode")("utf-8", "backslashreplace");
    }
    return nb::borrow<nb::str>(bytes.attr("decode")("utf-8", "backslashreplace"));
}

}  // namespace cli::text
