// cli.output_drops, generated files: writing the files the agent produces into
// ~/.orvelo/<thread segment>/generated_files/ and the line that announces each one (read by an
// outside plugin, so its form is fixed).
//
// Seams: none; the module loads no sibling.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::output_drops {

namespace nb = nanobind;

inline constexpr const char* kGeneratedSubdir = "generated_files";

// The per-thread folder (pathlib.Path), created with its parents when missing.
nb::object artifact_dir(nb::handle thread_hint);

// Builds every job first, then writes each to a new file "<10 hex>_<safe name>" that is created
// exclusively (a clash draws a new prefix, so no file is ever replaced). Returns WrittenArtifact
// pairs in job order; an empty list, and no folder, when the payload yields no file.
nb::list write_output_drops(nb::str file_type, nb::str file_path, nb::handle content, nb::handle thread_hint);

// "Generated a file: <label> (<absolute path>)".
nb::str format_generated_line(nb::str label, nb::str absolute_path);

}  // namespace cli::output_drops
