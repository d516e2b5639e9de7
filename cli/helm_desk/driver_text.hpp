// Text assembly for the driver's lines: "".join(str(p) for p in parts).
#pragma once
#include <initializer_list>

#include <nanobind/nanobind.h>

namespace cli::helm_desk::driver {
namespace nb = nanobind;

nb::str join_text(std::initializer_list<nb::handle> parts);
}  // namespace cli::helm_desk::driver
