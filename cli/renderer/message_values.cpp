/*
 * Applies Python truthiness to agent message values, so a key counts only when its value is
 * present and truthy, and the first such key wins.
 */
#include "cli/renderer/message_values.hpp"

#include "cli/common/py.hpp"

namespace cli::renderer {

bool is_empty(nb::handle value) {
    // A null handle is tested first, so truthiness is never asked of it.
    return !value.is_valid() || value.is_none() || !py::truthy(value);
}

nb::object first_non_empty(nb::dict msg, std::initializer_list<py::Literal> keys,
                           nb::object fallback) {
    for (py::Literal key : keys) {
        nb::object value = py::get(msg, key);
        if (!is_empty(value)) return value;
    }
    return fallback;
}

bool has_visible_text(nb::handle text) { return !py::is_blank(text); }

}  // namespace cli::renderer
