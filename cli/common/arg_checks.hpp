// Argument kind checks for bound functions that take host values as handles: a wrong kind is
// refused with TypeError before any work starts, worded like the host's own
// ("send_query() argument 'query' must be str, not int").
#pragma once

#include <nanobind/nanobind.h>

namespace cli::arg_checks {

namespace nb = nanobind;

enum class Kind { Str, Dict, List };

// Raises TypeError unless `value` is of `kind` (or None, when `none_ok`). `function` and `name` are
// the Python-visible function and parameter names.
void require_kind(nb::handle value, Kind kind, bool none_ok, const char* function, const char* name);

// The common case: text or None.
inline void text_or_none(nb::handle value, const char* function, const char* name) {
    require_kind(value, Kind::Str, true, function, name);
}

}  // namespace cli::arg_checks
