#include "cli/renderer/text_chunks.hpp"

namespace cli::renderer::text_chunks {

namespace {

// Recent pieces joined into one folded piece at a time: few enough host objects stay alive per
// stream, and each character is copied once by the fold and once by each read of the whole text.
constexpr Py_ssize_t kFoldAt = 256;

PyObject* folded_of(nb::handle pieces) { return PyList_GET_ITEM(pieces.ptr(), 0); }

nb::str joined(nb::handle list) {
    PyObject* text = PyUnicode_Join(nb::str("").ptr(), list.ptr());
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

void check(int status) {
    if (status < 0) throw nb::python_error();
}

// Moves the recent pieces into one folded piece.
void fold(nb::handle pieces) {
    const Py_ssize_t size = PyList_GET_SIZE(pieces.ptr());
    if (size <= 1) return;
    nb::object recent = nb::steal(PyList_GetSlice(pieces.ptr(), 1, size));
    if (!recent.is_valid()) throw nb::python_error();
    check(PyList_Append(folded_of(pieces), joined(recent).ptr()));
    check(PyList_SetSlice(pieces.ptr(), 1, size, nullptr));
}

}  // namespace

nb::list make() {
    nb::list pieces;
    pieces.append(nb::list());
    return pieces;
}

nb::list make(nb::handle text) {
    nb::list pieces = make();
    append(pieces, text);
    return pieces;
}

void append(nb::handle pieces, nb::handle piece) {
    if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) return;
    check(PyList_Append(pieces.ptr(), piece.ptr()));
    if (PyList_GET_SIZE(pieces.ptr()) > kFoldAt) fold(pieces);
}

nb::str join(nb::handle pieces) {
    fold(pieces);
    nb::handle folded = folded_of(pieces);
    if (PyList_GET_SIZE(folded.ptr()) == 1) return nb::borrow<nb::str>(PyList_GET_ITEM(folded.ptr(), 0));
    return joined(folded);
}

bool empty(nb::handle pieces) { return PyList_GET_SIZE(pieces.ptr()) == 1 && PyList_GET_SIZE(folded_of(pieces)) == 0; }

nb::str tail(nb::handle pieces, std::size_t chars) {
    // Newest first: the recent pieces, then the folded ones.
    nb::list suffix;
    Py_ssize_t gathered = 0;
    const auto want = static_cast<Py_ssize_t>(chars);
    for (PyObject* list : {pieces.ptr(), folded_of(pieces)}) {
        for (Py_ssize_t i = PyList_GET_SIZE(list) - 1; i >= (list == pieces.ptr() ? 1 : 0) && gathered < want; --i) {
            PyObject* piece = PyList_GET_ITEM(list, i);
            check(PyList_Append(suffix.ptr(), piece));
            gathered += PyUnicode_GET_LENGTH(piece);
        }
    }
    check(PyList_Reverse(suffix.ptr()));
    return joined(suffix);
}

}  // namespace cli::renderer::text_chunks
