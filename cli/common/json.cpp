#include "cli/common/json.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"

namespace cli::json {

nb::str dumps(nb::handle value, Style style) {
    nb::object dumps_fn = py::import("json").attr("dumps");
    nb::object compact = nb::make_tuple(",", ":");
    switch (style) {
        case Style::Default: return nb::str(dumps_fn(value));
        case Style::Unicode: return nb::str(dumps_fn(value, nb::arg("ensure_ascii") = false));
        case Style::Compact:
            return nb::str(dumps_fn(value, nb::arg("ensure_ascii") = false, nb::arg("separators") = compact));
        case Style::CompactAscii: return nb::str(dumps_fn(value, nb::arg("separators") = compact));
        case Style::Pretty: return nb::str(dumps_fn(value, nb::arg("ensure_ascii") = false, nb::arg("indent") = 2));
        case Style::PrettyAscii: return nb::str(dumps_fn(value, nb::arg("indent") = 2));
        case Style::UnicodeSorted:
            return nb::str(dumps_fn(value, nb::arg("ensure_ascii") = false, nb::arg("sort_keys") = true));
    }
    return nb::str(dumps_fn(value));
}

namespace {
// The C scanner of a default decoder, the one json.loads uses for text (cli/common/kept.hpp).
nb::handle default_scanner() {
    static Kept scan_once;
    return scan_once.get_or_make(
        []() -> nb::object { return py::import("json").attr("JSONDecoder")().attr("scan_once"); });
}

// Past the JSON whitespace (space, tab, newline, carriage return) from `at`.
Py_ssize_t skip_whitespace(PyObject* text, Py_ssize_t at) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    while (at < length) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, at);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++at;
    }
    return at;
}

[[noreturn]] void raise_decode_error(const char* message, nb::handle text, nb::handle at) {
    raise_instance(py::import("json").attr("JSONDecodeError")(message, text, at));
}
}  // namespace

// What json.loads does for text, step by step (BOM check, leading whitespace, one value, trailing
// whitespace, nothing after it), calling the scanner directly: a message costs no Python frames.
nb::object loads(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return py::import("json").attr("loads")(text);
    PyObject* raw = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(raw);
    if (length > 0 && PyUnicode_READ_CHAR(raw, 0) == 0xFEFF)
        raise_decode_error("Unexpected UTF-8 BOM (decode using utf-8-sig)", text, nb::int_(0));
    const Py_ssize_t start = skip_whitespace(raw, 0);
    nb::object scanned;
    try {
        scanned = default_scanner()(text, nb::int_(start));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_StopIteration)) throw;
        raise_decode_error("Expecting value", text, e.value().attr("value"));
    }
    if (!PyTuple_Check(scanned.ptr()) || PyTuple_GET_SIZE(scanned.ptr()) != 2)
        raise(PyExc_TypeError, "the JSON scanner returned an unexpected value");
    nb::object value = nb::borrow(PyTuple_GET_ITEM(scanned.ptr(), 0));
    const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(scanned.ptr(), 1));
    if (end == -1 && PyErr_Occurred()) throw nb::python_error();
    const Py_ssize_t after = skip_whitespace(raw, end);
    if (after != length) raise_decode_error("Extra data", text, nb::int_(after));
    return value;
}

nb::object limit_words(const nb::python_error& e) {
    if (e.matches(PyExc_RecursionError)) return nb::str("the reply's JSON nests deeper than the program reads");
    // The digit limit's error is a ValueError itself; JSONDecodeError and a decoding error of bytes
    // given in (UnicodeDecodeError) are subclasses of it.
    if (Py_TYPE(e.value().ptr()) == reinterpret_cast<PyTypeObject*>(PyExc_ValueError))
        return nb::str("the reply's JSON holds a number longer than the program reads");
    return nb::none();
}

}  // namespace cli::json
