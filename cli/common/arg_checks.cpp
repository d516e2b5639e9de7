/*
 * Checks that a host value is of the kind a bound function wants, and raises TypeError in the
 * host's own wording when it is not. When None is allowed it passes before the kind test.
 */
#include "cli/common/arg_checks.hpp"

#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"

namespace cli::arg_checks {

void require_kind(nb::handle value, Kind kind, bool none_ok, const char* function, const char* name) {
    if (none_ok && value.is_none()) return;
    bool ok = false;
    const char* wanted = "";
    switch (kind) {
        case Kind::Str:
            ok = py::is_str(value);
            wanted = "str";
            break;
        case Kind::Dict:
            ok = py::is_dict(value);
            wanted = "dict";
            break;
        case Kind::List:
            ok = py::is_list(value);
            wanted = "list";
            break;
    }
    if (ok) return;
    // With none_ok the message names both choices, as in "f() argument 'q' must be str or None,
    // not int".
    raise(PyExc_TypeError, std::string(function) + "() argument '" + name + "' must be " + wanted +
                               (none_ok ? " or None" : "") + ", not " + py::utf8(error_type_name(value)));
}

}  // namespace cli::arg_checks
