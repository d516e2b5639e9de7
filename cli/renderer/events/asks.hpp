// Reading the questions of an ask message, shared by the live and the replayed displays.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace cli::renderer {

namespace nb = nanobind;

// The questions as a new list; a value that is not a list holds none.
nb::list ask_question_list(nb::handle value);

// Text of each option's "label" that is set, in order; a question whose "options" is not a list
// (or that is not an object) has none, and options that are not objects are skipped.
std::vector<nb::str> ask_option_labels(nb::handle question);

}  // namespace cli::renderer
