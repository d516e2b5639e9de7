#include "cli/output_drops/names.hpp"

#include <array>
#include <string>

#include "cli/common/py.hpp"

namespace cli::output_drops {

namespace {

// Each character that is not a Unicode letter or digit (str.isalnum) or one of "._-" becomes "_";
// the result is cut to `max_len` code points.
nb::str replace_unsafe(nb::handle text, size_t max_len) {
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    std::u32string out;
    for (Py_ssize_t i = 0; i < n && out.size() < max_len; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(s, i);
        bool keep = Py_UNICODE_ISALNUM(ch) || ch == U'.' || ch == U'_' || ch == U'-';
        out.push_back(keep ? static_cast<char32_t>(ch) : U'_');
    }
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

bool is_device_name(nb::handle segment) {
    static const std::array<const char*, 4> plain = {"con", "prn", "aux", "nul"};
    std::string lower = py::utf8(py::lower(segment));
    for (const char* name : plain) {
        if (lower == name) return true;
    }
    return lower.size() == 4 && (lower.rfind("com", 0) == 0 || lower.rfind("lpt", 0) == 0) && lower[3] >= '1' &&
           lower[3] <= '9';
}

}  // namespace

nb::str sanitize_path_segment(nb::handle value, size_t max_len) {
    nb::str trimmed = value.is_none() ? nb::str("") : py::strip(value);
    nb::str segment = replace_unsafe(trimmed, max_len);
    if (py::len(segment) == 0 || segment.equal(nb::str(".")) || segment.equal(nb::str(".."))) {
        return nb::str("unknown-thread");
    }
    if (is_device_name(segment)) return nb::borrow<nb::str>(nb::str("_") + segment);
    return segment;
}

nb::str safe_filename(nb::handle name, nb::str fallback, nb::str ext) {
    nb::object text = name.is_none() ? nb::str("") : py::str(name);
    text = text.attr("rstrip")("/");
    // The platform's own path rules: on Windows a drive or share prefix is never a component.
    nb::object base = py::import("os").attr("path").attr("basename")(text);
    if (py::len(base) == 0) base = fallback;
    if (py::len(ext) > 0 && !py::truthy(py::lower(base).attr("endswith")(py::lower(ext)))) {
        base = base + ext;
    }
    return replace_unsafe(base, kFileNameMaxLen);
}

}  // namespace cli::output_drops
