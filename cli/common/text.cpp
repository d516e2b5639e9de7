#include "cli/common/text.hpp"

#include "cli/common/py.hpp"

namespace cli::text {

nb::str mask_secret(nb::handle secret) {
    nb::str s = py::str(secret);
    nb::object head = s[nb::slice(nb::none(), nb::int_(8), nb::none())];
    return nb::str(head + nb::str("\u2026"));
}

std::string strip_control(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c == 0x1b) {  // ESC: drop the whole sequence
            size_t j = i + 1;
            if (j < n && in[j] == '[') {  // CSI: parameters then one final byte 0x40-0x7E
                ++j;
                while (j < n && !(in[j] >= 0x40 && in[j] <= 0x7e)) ++j;
                i = j < n ? j + 1 : n;
            } else if (j < n && (in[j] == ']' || in[j] == 'P' || in[j] == '_' || in[j] == '^' || in[j] == 'X')) {
                // OSC / DCS / APC / PM / SOS: up to BEL or ESC '\'
                ++j;
                while (j < n && in[j] != '\a' && !(in[j] == 0x1b && j + 1 < n && in[j + 1] == '\\')) ++j;
                i = j >= n ? n : (in[j] == '\a' ? j + 1 : j + 2);
            } else {
                i = j < n ? j + 1 : n;  // two-character form
            }
            continue;
        }
        if (c < 0x20 && c != '\n' && c != '\t') {
            ++i;
            continue;
        }
        if (c == 0xc2 && i + 1 < n) {  // C1 controls U+0080..U+009F (8-bit CSI and friends)
            auto c2 = static_cast<unsigned char>(in[i + 1]);
            if (c2 >= 0x80 && c2 <= 0x9f) {
                i += 2;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

nb::str strip_control(nb::handle text) {
    nb::str s = py::str(text);
    // Fast path: most service text holds no control characters at all.
    Py_ssize_t len = PyUnicode_GET_LENGTH(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    bool clean = true;
    for (Py_ssize_t i = 0; i < len && clean; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if ((ch < 0x20 && ch != '\n' && ch != '\t') || (ch >= 0x7f && ch <= 0x9f && ch != 0x7f)) clean = false;
    }
    if (clean) return s;
    return py::text(strip_control(std::string_view(py::utf8(s))));
}

nb::str escape_markup(nb::handle text) {
    return nb::str(py::import("rich.markup").attr("escape")(py::str(text)));
}

nb::str markup_safe(nb::handle value) { return escape_markup(strip_control(value)); }

void print_markup(nb::handle console, nb::handle markup) {
    console.attr("print")(markup, nb::arg("emoji") = false, nb::arg("highlight") = false);
}

nb::object plain_text(nb::handle text, const char* style) {
    nb::object cls = py::import("rich.text").attr("Text");
    if (style) return cls(py::str(text), nb::arg("style") = style);
    return cls(py::str(text));
}

}  // namespace cli::text
