// Classes the program makes while it runs, named for what made them.
//
// type(name, bases, members) takes a class's __module__ from the Python frame that is running when
// it is called; called from C++ that is whoever called into us (urllib, abc, the toolkit), so the
// class would claim a module of theirs. These helpers give every class its true module, name and
// docstring instead.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::runtime_class {

namespace nb = nanobind;

// type(name, bases, members) with __module__ the name of the extension module that makes it
// ("cli.helm_desk": the own module of cli/common/kept.hpp; "cli" when no module is bound),
// __qualname__ `name` and __doc__ `doc`. `bases` is a tuple; `members` is not changed.
nb::object make(const char* name, nb::handle bases, nb::handle members, const char* doc);

// The exception class `cli.<name>` (derived from `base`, documented by `doc`) that every module of
// the package shares. Each extension has its own copy of this library, so the class lives on the
// package `cli`: the first module that asks makes it there and every other one finds it, so a module
// catches what a sibling raised. Keep the result (cli/common/kept.hpp) to ask only once.
nb::object package_exception(const char* name, nb::handle base, const char* doc);

}  // namespace cli::runtime_class
