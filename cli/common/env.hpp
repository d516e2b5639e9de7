// Environment through os.environ (so values set by the host, .env loading and tests are seen).
#pragma once

#include <nanobind/nanobind.h>

namespace cli::env {

namespace nb = nanobind;

// os.environ.get(name): a str, or None when unset.
nb::object get(const char* name);
// os.environ.setdefault(name, value).
void set_default(const char* name, nb::handle value);
void set_default(nb::handle name, nb::handle value);

}  // namespace cli::env
