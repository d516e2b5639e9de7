// Text assembly for the driver's lines: "".join(str(p) for p in parts).
#pragma once
#include <initializer_list>

#include <nanobind/nanobind.h>

namespace cli::helm_desk::driver {
namespace nb = nanobind;

nb::str join_text(std::initializer_list<nb::handle> parts);

// The configuration's user id as shown and stored: a missing one (None) is the empty text.
nb::object user_id_text(nb::handle cfg);

// One driver line on the console: its markup tags apply; highlighting and emoji codes do not, so
// the values placed in it (escaped paths, ids) show as typed.
void say(nb::handle console, nb::handle markup_line);
}  // namespace cli::helm_desk::driver
