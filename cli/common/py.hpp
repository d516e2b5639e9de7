// Python semantics reached through the host's object API, one helper per rule: truthiness, str()
// and text conversion (and the one rule for making a str), repr(), Unicode strip/lower, `or` over
// a mapping's keys, type tests, int()/float() conversions, interned names and cached module imports.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace cli::py {

namespace nb = nanobind;

// A string literal, or another `const char` array of static storage (wire_vocabulary.hpp's names).
// Only such an array converts, so a cache keyed by a Literal's address holds a bounded set of names
// and never sees a runtime buffer (a std::string's c_str(), a temporary), as nanobind's own
// attribute cache decides from the key's type. A runtime name takes the uncached calls below.
// The caches (py.cpp) key their entries by the name's text and check the text behind a remembered
// address, so a `const char` array whose address is reused (one of a function's own) still gets its
// own value; they are used under the GIL only.
class Literal {
public:
    template <std::size_t N>
    constexpr Literal(const char (&text)[N]) noexcept : text_(text), extent_(N) {}
    template <std::size_t N>
    Literal(char (&)[N]) = delete;  // a mutable buffer is not a literal

    constexpr const char* c_str() const noexcept { return text_; }
    // The key of nanobind's attribute cache (the array and its extent): `obj.attr(name.attr_key())`
    // is cached as `obj.attr("name")` is. That cache, like the ones below, checks the text behind a
    // remembered address, so a reused `const char` array stays correct.
    nb::detail::str_key attr_key() const noexcept { return {text_, extent_}; }

private:
    const char* text_;
    std::size_t extent_;
};

// The module `name` (e.g. "asyncio", "rich.text"), imported once per extension module and kept
// (cli/common/kept.hpp). A module named by runtime text is imported afresh with
// nb::module_::import_ (the host's import answers from sys.modules).
nb::handle import(Literal name);

// `bool(v)`: "empty" in the Python sense is `!truthy(v)`. Raises what __bool__ raises.
bool truthy(nb::handle v);

// `str(v)` ("None", "True", float repr, ...), `repr(v)`.
nb::str str(nb::handle v);
nb::str repr(nb::handle v);

// Making a str, one rule:
//   - an attribute name: `obj.attr("name")` (a Literal's: `obj.attr(name.attr_key())`); nanobind
//     caches the str of a literal itself. A method name handed to PyObject_VectorcallMethod on the
//     per-message path, which takes a str object, is the one attribute name made with py::interned;
//   - a dict key, or a value compared by identity or again and again (message types on the
//     per-message path): `py::interned("name")` below, made once and kept;
//   - any other text the code spells out (a literal or a named constant): `nb::str("text")`;
//   - text held in C++ (std::string, string_view, UTF-8 built at run time): `py::text(s)`.

// A Python str from UTF-8 text (lone surrogates round-trip through "surrogatepass").
nb::str text(std::string_view utf8);
// `str(v)` as UTF-8 bytes (surrogatepass), for C++ text handling; prefer keeping Python strs.
std::string utf8(nb::handle v);

// Python's str methods on `str(v)`: Unicode white space and code-point rules.
nb::str strip(nb::handle v);
nb::str lower(nb::handle v);
// `str(v).strip()` is empty.
bool is_blank(nb::handle v);
// `str(v or fallback)`: the text form of a value, `fallback` when the value is empty in the Python
// sense (None, False, 0, "", [], {}).
nb::str str_or(nb::handle v, const char* fallback = "");
nb::str str_or(nb::handle v, nb::handle fallback);

// `mapping.get(k1) or mapping.get(k2) or ... or fallback`: the first value that is true in the
// Python sense, else `fallback` (Python's `or`: a chain that must end in the last value read passes
// that read as `fallback`). Keys are read in order, only until one gives a true value.
nb::object first_true(nb::handle mapping, std::initializer_list<Literal> keys, nb::handle fallback);

// Type tests.
bool is_str(nb::handle v);
bool is_dict(nb::handle v);
bool is_list(nb::handle v);
bool is_bool(nb::handle v);
bool is_int(nb::handle v);     // int but not bool
bool is_number(nb::handle v);  // int or float, not bool
// A str with at least one character (white space counts); anything else, None included, is not.
bool is_nonempty_str(nb::handle v);

// `int(v)` / `float(v)` with Python's rules; nullopt when they raise an ordinary error.
std::optional<long long> to_int(nb::handle v);
std::optional<double> to_float(nb::handle v);

// `mapping.get(key, default)` for any object with a `get` method (dicts and dict-likes);
// `default` for anything else. A literal key is the interned name; a runtime key is passed as a str.
nb::object get(nb::handle mapping, Literal key, nb::handle fallback = nb::none());
nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback = nb::none());

// The interned str of `name` (UTF-8), made once and kept (cli/common/kept.hpp): a name compared or
// looked up on every message is neither re-created nor re-hashed each time.
nb::handle interned(Literal name);

// `len(v)`.
size_t len(nb::handle v);

}  // namespace cli::py
