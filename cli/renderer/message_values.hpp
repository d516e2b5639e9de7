// How the renderer reads agent message values: emptiness, text form and key fallbacks.
// Messages stay host objects; these helpers only apply the host's own rules to them.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "cli/common/py.hpp"

namespace cli::renderer {

namespace nb = nanobind;

// A value is empty when it is missing, None, False, 0, or an empty str, list or dict (`not v`).
bool is_empty(nb::handle value);

// The value of the first key whose value is not empty, else `fallback`.
nb::object first_non_empty(nb::dict msg, std::initializer_list<py::Literal> keys,
                           nb::object fallback);

// True when the text has a character that is not white space (str.strip() is not empty).
bool has_visible_text(nb::handle text);

}  // namespace cli::renderer
