/*
 * Reads and defaults environment variables through os.environ, looked up anew on each call;
 * set_default keeps any value already there.
 */
#include "cli/common/env.hpp"

#include "cli/common/py.hpp"

namespace cli::env {

namespace {
nb::object environ() { return py::import("os").attr("environ"); }
}  // namespace

nb::object get(const char* name) { return environ().attr("get")(name); }

void set_default(const char* name, nb::handle value) { environ().attr("setdefault")(name, value); }

void set_default(nb::handle name, nb::handle value) { environ().attr("setdefault")(name, value); }

}  // namespace cli::env
