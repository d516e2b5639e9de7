/*
 * Builds the two record types once at module init and keeps them, so new_job and new_written can
 * call them later. Both calls depend on make_records having run first.
 */
#include "cli/output_drops/records.hpp"

#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/records.hpp"

namespace cli::output_drops {

namespace {
// The record classes, made at load and kept (cli/common/kept.hpp).
Kept g_job_type;
Kept g_written_type;
}  // namespace

void make_records(nb::module_& m) {
    g_job_type.keep(
        make_record(m, "ArtifactJob", "A file to write: its label and its contents.", {{"label"}, {"data"}}));
    nb::list fields;
    fields.append("label");
    fields.append("absolute_path");
    nb::object written =
        py::import("collections").attr("namedtuple")("WrittenArtifact", fields, nb::arg("module") = m.attr("__name__"));
    written.attr("__doc__") = nb::str("A file written: its label and its absolute path.");
    m.attr("WrittenArtifact") = written;
    g_written_type.keep(written);
}

nb::object new_job(nb::handle label, nb::handle data) { return g_job_type.get()(label, data); }

nb::object new_written(nb::handle label, nb::handle absolute_path) {
    return g_written_type.get()(label, absolute_path);
}

}  // namespace cli::output_drops
