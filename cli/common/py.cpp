/*
 * Implements the Python-semantics helpers on the host's C API. Each helper wraps one call, turns a
 * failing result (null or negative) into nb::python_error, and takes ownership of a new reference
 * with nb::steal. Cached imports and interned names each go through their own NameCache, so each
 * name is imported or interned once and then read back from the cache. A literal key passed to
 * get() is turned into its interned str first.
 */
#include "cli/common/py.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "cli/common/kept.hpp"

namespace cli::py {

namespace {
// Values made once per name, kept while the module lives (cli/common/kept.hpp). Entries are keyed by
// the name's text, so an entry is never replaced and a name's value never changes. A small table
// indexed by the literal's address answers the names of the per-message path without hashing the
// text; it only points at entries, which never move (always used under the GIL).
class NameCache {
public:
    // The recent slot answers only when it remembers this exact address, its entry already holds a
    // value, and the entry's text still equals the name. An array whose address was reused for
    // other text therefore falls through to the map lookup.
    template <typename Make>
    nb::handle get(Literal literal, Make&& make) {
        const char* name = literal.c_str();
        // The address is multiplied by a fixed odd constant, and the top kRecentBits bits of the
        // 64-bit product pick one of 512 slots. Two names that land in the same slot just
        // overwrite each other there.
        Recent& recent = recent_[(reinterpret_cast<std::uintptr_t>(name) * 0x9E3779B97F4A7C15u) >> (64 - kRecentBits)];
        if (recent.address == name && recent.entry->second && std::strcmp(recent.entry->first.c_str(), name) == 0)
            return recent.entry->second.get();
        // try_emplace leaves an existing entry untouched, and unordered_map nodes do not move on
        // rehash, so the pointer a slot keeps stays valid.
        auto& entry = *entries_.try_emplace(std::string(name)).first;
        recent = {name, &entry};
        return entry.second.get_or_make(std::forward<Make>(make));
    }

private:
    using Entries = std::unordered_map<std::string, Kept>;
    struct Recent {
        const char* address = nullptr;
        Entries::value_type* entry = nullptr;
    };
    static constexpr int kRecentBits = 9;
    static constexpr std::size_t kRecentSlots = std::size_t{1} << kRecentBits;
    Entries entries_;
    Recent recent_[kRecentSlots] = {};
};

// Imports and interned names are kept in separate caches, because the same literal (say "asyncio")
// must map to a module in one and to a str in the other.
NameCache& module_cache() {
    static NameCache cache;
    return cache;
}

NameCache& name_cache() {
    static NameCache cache;
    return cache;
}
}  // namespace

nb::handle import(Literal name) {
    return module_cache().get(name, [&] { return nb::module_::import_(name.c_str()); });
}

bool truthy(nb::handle v) {
    // PyObject_IsTrue returns -1 when __bool__ raises, so that case is thrown rather than read as
    // false.
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::str str(nb::handle v) {
    PyObject* s = PyObject_Str(v.ptr());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

nb::str repr(nb::handle v) {
    PyObject* s = PyObject_Repr(v.ptr());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

nb::str text(std::string_view utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

std::string utf8(nb::handle v) {
    // An ASCII str is its own UTF-8: read in place, sparing the host's codec (message types, keys).
    PyObject* o = v.ptr();
    // Only an exact, ready, ASCII str is read in place; a subclass goes through str(), which may
    // run its own __str__.
    if (PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o) && PyUnicode_IS_ASCII(o))
        return std::string(static_cast<const char*>(PyUnicode_DATA(o)), static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
    nb::str s = str(v);
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

nb::str strip(nb::handle v) { return nb::str(str(v).attr("strip")()); }
nb::str lower(nb::handle v) { return nb::str(str(v).attr("lower")()); }
bool is_blank(nb::handle v) { return PyUnicode_GET_LENGTH(strip(v).ptr()) == 0; }
nb::str str_or(nb::handle v, const char* fallback) { return truthy(v) ? str(v) : nb::str(fallback); }
// str() is applied after choosing, so a false v converts the fallback object: v = 0 with fallback
// None gives "None".
nb::str str_or(nb::handle v, nb::handle fallback) { return str(truthy(v) ? v : fallback); }

nb::object first_true(nb::handle mapping, std::initializer_list<Literal> keys, nb::handle fallback) {
    for (Literal key : keys) {
        nb::object value = get(mapping, key);
        if (truthy(value)) return value;
    }
    return nb::borrow(fallback);
}

bool is_str(nb::handle v) { return PyUnicode_Check(v.ptr()); }
bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }
bool is_list(nb::handle v) { return PyList_Check(v.ptr()); }
bool is_bool(nb::handle v) { return PyBool_Check(v.ptr()); }
// bool is a subclass of int, so PyLong_Check alone would accept True and False.
bool is_int(nb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }
bool is_number(nb::handle v) { return is_int(v) || PyFloat_Check(v.ptr()); }
bool is_nonempty_str(nb::handle v) { return v.is_valid() && is_str(v) && py::len(v) > 0; }

namespace {
// An ordinary error (an Exception) of int() or float() means "not a number"; anything else, such as
// KeyboardInterrupt, goes on.
std::nullopt_t not_a_number() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
}
}  // namespace

std::optional<long long> to_int(nb::handle v) {
    PyObject* i = PyNumber_Long(v.ptr());
    if (!i) return not_a_number();
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    // An int outside the long long range, such as 10**30, sets overflow and gives nullopt, the
    // same answer as a non-number.
    if (overflow) return std::nullopt;
    return r;
}

std::optional<double> to_float(nb::handle v) {
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) return not_a_number();
    double r = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return r;
}

nb::handle interned(Literal name) {
    return name_cache().get(name, [&] {
        // PyUnicode_InternInPlace may replace raw with an equal, already interned str and release
        // the original, so the pointer leaves nb::str before the call and is stolen back after it.
        PyObject* raw = text(name.c_str()).release().ptr();
        PyUnicode_InternInPlace(&raw);
        return nb::steal(raw);
    });
}

nb::object get(nb::handle mapping, Literal key, nb::handle fallback) { return get(mapping, interned(key), fallback); }

nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_Check(mapping.ptr())) {
        // A null result means either a missing key or an error such as an unhashable key; only
        // PyErr_Occurred tells the two apart.
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(v ? v : fallback.ptr());
    }
    if (!nb::hasattr(mapping, "get")) return nb::borrow(fallback);
    return mapping.attr("get")(key, fallback);
}

size_t len(nb::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw nb::python_error();
    return static_cast<size_t>(n);
}

}  // namespace cli::py
