// Type checks of the client's arguments: a wrong kind is a TypeError raised before anything is
// sent or changed, worded like the host's own ("send_query() argument 'query' must be str, not int").
#pragma once

#include <nanobind/nanobind.h>

namespace cli::wire_link {

enum class Kind { Str, Dict, List };

// Raises TypeError unless `value` is of `kind` (or None, when `none_ok`).
void require_kind(nanobind::handle value, Kind kind, bool none_ok, const char* function, const char* name);

}  // namespace cli::wire_link
