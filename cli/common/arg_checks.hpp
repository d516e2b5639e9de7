// Argument kind checks for bound functions whose parameters take "text or None": a wrong kind is
// refused with the host's TypeError before any work starts.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::arg_checks {

namespace nb = nanobind;

// Raises TypeError("<name> must be str or None, not <type>") unless `value` is a str or None.
void text_or_none(nb::handle value, const char* name);

}  // namespace cli::arg_checks
