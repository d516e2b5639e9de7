// The module's records: the client configuration and the description of a session binding.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::wire_link {

void bind_records(nanobind::module_& m);

}  // namespace cli::wire_link
