#include "cli/common/env.hpp"

#include "cli/common/py.hpp"

namespace cli::env {

namespace {
nb::object environ() { return py::import("os").attr("environ"); }
}  // namespace

nb::object get(const char* name) { return environ().attr("get")(name); }

nb::str get_or_empty(const char* name) {
    nb::object v = get(name);
    return v.is_none() ? nb::str("") : nb::str(v);
}

void set(const char* name, nb::handle value) { environ()[name] = value; }
void set_default(const char* name, nb::handle value) { environ().attr("setdefault")(name, value); }

}  // namespace cli::env
