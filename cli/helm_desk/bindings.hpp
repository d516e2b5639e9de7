// Registration entry points of the program module's three subsystems; module.cpp calls them in order.
#pragma once
#include <nanobind/nanobind.h>

namespace cli::helm_desk {
void bind_front(nanobind::module_& m);   // entry, command line, configuration, login
void bind_ui(nanobind::module_& m);      // prompt line, question prompts, session picker
void bind_driver(nanobind::module_& m);  // session driver (run_cli)
}  // namespace cli::helm_desk
