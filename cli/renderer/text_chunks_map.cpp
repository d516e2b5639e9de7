/*
 * A Python-visible mutable mapping over the dict `chunks_`, whose values are text_chunks piece
 * lists; every value is shown as a str joined from its pieces on each read, so a read costs the
 * text's length. Writes check that the value is a str, then wrap it in a fresh piece list, so the
 * change lands in the wrapped dict itself. Bulk writes (update, replace, `|=`) build and check a
 * whole dict before touching anything, so a bad value leaves the map as it was.
 * bind_text_chunks_map exposes the dict-like methods and registers the type as a MutableMapping.
 */
#include "cli/renderer/text_chunks_map.hpp"

#include "cli/common/arg_checks.hpp"
#include "cli/common/collected.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/renderer/text_chunks.hpp"

namespace cli::renderer {

namespace {

constexpr const char* kTypeName = "_TextChunksMap";

// The missing key itself is the error's argument, as with a dict lookup.
[[noreturn]] void raise_key_error(nb::handle key) { raise_instance(nb::handle(PyExc_KeyError)(key)); }

// text_chunks reads values with str-only length calls, so nothing but a str may become a piece;
// `function` names the caller in the error.
void require_text(nb::handle text, const char* function) {
    arg_checks::require_kind(text, arg_checks::Kind::Str, false, function, "value");
}

// `dict(texts)`: a new dict, whatever mapping or pairs `texts` is (this view included).
nb::dict as_dict(nb::handle texts) {
    // Calling the dict type accepts a mapping or an iterable of pairs alike, so update takes both
    // forms.
    return nb::borrow<nb::dict>(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(texts));
}

// What a bulk write will store, every value checked to be a str before anything changes.
nb::dict checked_texts(nb::handle texts, nb::handle more, const char* function) {
    nb::dict incoming = as_dict(texts);
    // Keyword values override same-named keys of `texts`, as with dict.update.
    if (more.is_valid() && PyDict_Update(incoming.ptr(), more.ptr()) < 0) throw nb::python_error();
    for (auto [key, text] : incoming) require_text(text, function);
    return incoming;
}

// A class of collections.abc, by name.
nb::object abc_type(const char* name) { return py::import("collections.abc").attr(name); }

}  // namespace

// Returns a borrowed pointer or null; null with a pending error means hashing or comparing the key
// failed, and that error is rethrown.
PyObject* TextChunksMap::find(nb::handle key) const {
    PyObject* pieces = PyDict_GetItemWithError(chunks_.ptr(), key.ptr());
    if (!pieces && PyErr_Occurred()) throw nb::python_error();
    return pieces;
}

nb::str TextChunksMap::get_item(nb::handle key) const {
    PyObject* pieces = find(key);
    if (!pieces) raise_key_error(key);
    return text_chunks::join(pieces);
}

nb::object TextChunksMap::get(nb::handle key, nb::handle fallback) const {
    PyObject* pieces = find(key);
    return pieces ? nb::object(text_chunks::join(pieces)) : nb::borrow(fallback);
}

bool TextChunksMap::contains(nb::handle key) const { return find(key) != nullptr; }

std::size_t TextChunksMap::size() const { return py::len(chunks_); }

nb::object TextChunksMap::iter() const { return nb::iter(chunks_); }

// Every stream is joined here, so equality, repr, copies and `|` all cost the total text length.
nb::dict TextChunksMap::snapshot() const {
    nb::dict texts;
    for (auto [key, pieces] : chunks_) texts[key] = text_chunks::join(pieces);
    return texts;
}

void TextChunksMap::set_item(nb::handle key, nb::handle text) {
    require_text(text, "_TextChunksMap.__setitem__");
    // Replaces the whole piece list; an empty str leaves it with no recent piece, since
    // text_chunks::append drops empty pieces.
    chunks_[key] = text_chunks::make(text);
}

void TextChunksMap::del_item(nb::handle key) {
    if (PyDict_DelItem(chunks_.ptr(), key.ptr()) < 0) throw nb::python_error();  // KeyError(key) when absent
}

nb::object TextChunksMap::pop(nb::handle key, nb::handle fallback) {
    PyObject* pieces = find(key);
    if (!pieces) {
        if (!fallback.is_valid()) raise_key_error(key);
        return nb::borrow(fallback);
    }
    // Joined before deletion, so if the join throws, the entry is still present.
    nb::str text = text_chunks::join(pieces);
    if (PyDict_DelItem(chunks_.ptr(), key.ptr()) < 0) throw nb::python_error();
    return text;
}

nb::tuple TextChunksMap::popitem() {
    // Checked up front so the error reads like a dict's popitem on an empty mapping.
    if (size() == 0) raise(PyExc_KeyError, "popitem(): mapping is empty");
    // dict.popitem takes the last-inserted pair, hence "newest" in the binding's docstring.
    nb::tuple entry = nb::borrow<nb::tuple>(chunks_.attr("popitem")());
    return nb::make_tuple(entry[0], text_chunks::join(entry[1]));
}

nb::str TextChunksMap::setdefault(nb::handle key, nb::handle text) {
    // The stored default is read back through get_item, so the caller always gets the joined text.
    if (!contains(key)) set_item(key, text);
    return get_item(key);
}

void TextChunksMap::clear() { PyDict_Clear(chunks_.ptr()); }

void TextChunksMap::store_all(nb::dict texts) {
    // Values are not checked here; both callers pass the output of checked_texts.
    for (auto [key, text] : texts) chunks_[key] = text_chunks::make(text);
}

void TextChunksMap::update(nb::handle texts, nb::handle more) {
    store_all(checked_texts(texts, more, "_TextChunksMap.update"));
}

void TextChunksMap::replace(nb::handle texts) {
    nb::dict incoming =
        checked_texts(texts, nb::handle(), "_stream_buffers");  // taken whole first: `texts` may be this view
    // Cleared only after `incoming` holds copies of every text, so `replace(self)` keeps its
    // contents and a failed check changes nothing.
    clear();
    store_all(incoming);
}

void bind_text_chunks_map(nb::module_& m) {
    using namespace nb::literals;
    using Self = nb::pointer_and_handle<TextChunksMap>;
    // cli::collected ties the type into garbage collection, so the pieces the view holds are
    // traversed.
    nb::class_<TextChunksMap> cls(m, kTypeName, cli::collected<TextChunksMap>(),
                                  "Live str view of text kept in pieces: writes reach the owner.");
    cls.def("__getitem__", &TextChunksMap::get_item, "key"_a.none())
        .def("__setitem__", &TextChunksMap::set_item, "key"_a.none(), "value"_a.none())
        .def("__delitem__", &TextChunksMap::del_item, "key"_a.none())
        .def("__contains__", &TextChunksMap::contains, "key"_a.none())
        .def("__len__", &TextChunksMap::size)
        .def("__iter__", &TextChunksMap::iter)
        .def(
            "__eq__",
            [](const TextChunksMap& self, nb::handle other) -> nb::object {
                if (py::is_dict(other)) return nb::bool_(self.snapshot().equal(other));
                // Another Mapping is first converted to a dict, so comparison goes by joined
                // texts; e.g. a view holding pieces "a","b" under key 1 equals {1: "ab"}.
                if (nb::isinstance(other, abc_type("Mapping"))) return nb::bool_(self.snapshot().equal(as_dict(other)));
                // NotImplemented lets Python try the other operand's `__eq__` before falling back
                // to identity.
                return nb::borrow(Py_NotImplemented);
            },
            "other"_a.none(), nb::is_operator())
        .def("__repr__", [](const TextChunksMap& self) { return py::repr(self.snapshot()); })
        // `view | texts` and `texts | view` are new dicts, as with a dict; `view |= texts` updates it.
        .def(
            "__or__",
            [](const TextChunksMap& self, nb::handle other) -> nb::object {
                if (!nb::isinstance(other, abc_type("Mapping"))) return nb::borrow(Py_NotImplemented);
                // Right side wins on shared keys: a view {"k": "x"} | {"k": "y"} gives {"k": "y"}.
                nb::dict merged = self.snapshot();
                if (PyDict_Update(merged.ptr(), as_dict(other).ptr()) < 0) throw nb::python_error();
                return merged;
            },
            "other"_a.none(), nb::is_operator())
        .def(
            "__ror__",
            [](const TextChunksMap& self, nb::handle other) -> nb::object {
                if (!nb::isinstance(other, abc_type("Mapping"))) return nb::borrow(Py_NotImplemented);
                // Here the view is applied last, so its texts win over those of the left operand.
                nb::dict merged = as_dict(other);
                if (PyDict_Update(merged.ptr(), self.snapshot().ptr()) < 0) throw nb::python_error();
                return merged;
            },
            "other"_a.none(), nb::is_operator())
        .def(
            "__ior__",
            [](Self self, nb::handle other) -> nb::object {
                self.p->update(other, nb::handle());
                // Returning the same object keeps `view |= texts` bound to the view rather than a
                // new dict.
                return nb::borrow(self.h);
            },
            "other"_a.none())
        // A copy is a plain dict of the texts: it no longer reaches the renderer.
        .def("copy", &TextChunksMap::snapshot, "A plain dict of the texts.")
        .def("__copy__", &TextChunksMap::snapshot)
        .def(
            "__deepcopy__", [](const TextChunksMap& self, nb::handle) { return self.snapshot(); }, "memo"_a.none())
        .def("get", &TextChunksMap::get, "The text of `key`, or `default` when it is missing.", "key"_a.none(),
             "default"_a.none() = nb::none())
        .def(
            "keys", [](Self self) { return abc_type("KeysView")(self.h); }, "A live view of the keys.")
        .def(
            "values", [](Self self) { return abc_type("ValuesView")(self.h); }, "A live view of the texts.")
        .def(
            "items", [](Self self) { return abc_type("ItemsView")(self.h); }, "A live view of the (key, text) pairs.")
        .def(
            "pop", [](TextChunksMap& self, nb::handle key) { return self.pop(key, nb::handle()); },
            "Removes `key` and returns its text; KeyError when it is missing.", "key"_a.none())
        .def("pop", &TextChunksMap::pop, "Removes `key` and returns its text, or `default` when it is missing.",
             "key"_a.none(), "default"_a.none())
        .def("popitem", &TextChunksMap::popitem, "Removes and returns the newest (key, text) pair.")
        .def("setdefault", &TextChunksMap::setdefault, "The text of `key`, stored as `default` when it is missing.",
             "key"_a.none(), "default"_a.none() = nb::none())
        .def("clear", &TextChunksMap::clear, "Removes every text.")
        .def(
            "update", [](TextChunksMap& self, nb::handle texts, nb::kwargs more) { self.update(texts, more); },
            "Stores every text of `other` and the keywords, all checked before any change.",
            "other"_a.none() = nb::tuple(), "kwargs"_a);
    // Mutable contents must not be hashable, so the hash is disabled the way dict does it.
    cls.attr("__hash__") = nb::none();  // mutable, like a dict
    // Registration makes isinstance checks against MutableMapping pass; the KeysView, ValuesView
    // and ItemsView wrappers above rely only on `__len__`, `__iter__` and `__getitem__`.
    abc_type("MutableMapping").attr("register")(cls);
}

}  // namespace cli::renderer
