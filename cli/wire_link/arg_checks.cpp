/*
 * Checks that an argument is a str, dict or list, optionally None, and otherwise raises TypeError
 * naming the function, the argument, the wanted kind and the kind given.
 */
#include "cli/wire_link/arg_checks.hpp"

#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"

namespace cli::wire_link {

namespace nb = nanobind;

void require_kind(nb::handle value, Kind kind, bool none_ok, const char* function, const char* name) {
    if (none_ok && value.is_none()) return;
    bool ok = false;
    const char* wanted = "";
    switch (kind) {
        case Kind::Str: ok = py::is_str(value); wanted = "str"; break;
        case Kind::Dict: ok = py::is_dict(value); wanted = "dict"; break;
        case Kind::List: ok = py::is_list(value); wanted = "list"; break;
    }
    if (ok) return;
    // E.g. function "send_query", name "query", Kind::Str, none_ok false, value 5 gives
    // "send_query() argument 'query' must be str, not int"; with none_ok the middle reads "str or
    // None".
    std::string message = std::string(function) + "() argument '" + name + "' must be " + wanted +
                          (none_ok ? " or None" : "") + ", not " + py::utf8(error_type_name(value));
    raise(PyExc_TypeError, message);
}

}  // namespace cli::wire_link
