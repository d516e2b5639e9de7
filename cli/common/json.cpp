#include "cli/common/json.hpp"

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

nb::object loads(nb::handle text) { return py::import("json").attr("loads")(text); }

}  // namespace cli::json
