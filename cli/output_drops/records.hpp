// The module's record types, made at module init: ArtifactJob (one file to write: label, data)
// and WrittenArtifact (one written file: a named pair of label and absolute_path).
#pragma once

#include <nanobind/nanobind.h>

namespace cli::output_drops {

namespace nb = nanobind;

void make_records(nb::module_& m);

nb::object new_job(nb::handle label, nb::handle data);
nb::object new_written(nb::handle label, nb::handle absolute_path);

}  // namespace cli::output_drops
