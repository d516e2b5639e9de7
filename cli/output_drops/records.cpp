#include "cli/output_drops/records.hpp"

#include "cli/common/py.hpp"
#include "cli/common/records.hpp"

namespace cli::output_drops {

namespace {
// Leaked on purpose: class objects must outlive every call and need no release at exit.
nb::object* job_type = nullptr;
nb::object* written_type = nullptr;
}  // namespace

void make_records(nb::module_& m) {
    job_type = new nb::object(make_record(m, "ArtifactJob", {{"label"}, {"data"}}));
    nb::list fields;
    fields.append("label");
    fields.append("absolute_path");
    nb::object written = py::import("collections").attr("namedtuple")(
        "WrittenArtifact", fields, nb::arg("module") = m.attr("__name__"));
    m.attr("WrittenArtifact") = written;
    written_type = new nb::object(written);
}

nb::object new_job(nb::handle label, nb::handle data) { return (*job_type)(label, data); }

nb::object new_written(nb::handle label, nb::handle absolute_path) {
    return (*written_type)(label, absolute_path);
}

}  // namespace cli::output_drops
