// Registration entry points of the program module; module.cpp calls them in load order.
#pragma once
#include <nanobind/nanobind.h>

namespace cli::helm_desk {
// Front: packages and sibling names (a missing one fails the load with ImportError), then the
// constants, message-type sets and module flags, then the front's operations and types.
void front_import_siblings(nanobind::module_& m);
void front_define_constants(nanobind::module_& m);
void bind_front(nanobind::module_& m);   // entry, command line, configuration, login
void bind_ui(nanobind::module_& m);      // prompt line, question prompts, session picker
void bind_driver(nanobind::module_& m);  // session driver (run_cli)
// Runs main() when the host initialised this module as its main module.
void front_run_if_main(nanobind::module_& m);
}  // namespace cli::helm_desk
