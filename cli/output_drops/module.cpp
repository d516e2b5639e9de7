/*
 * Registers the output_drops Python module: the record types first, then the writer, the line
 * formatter, the in-memory job builder and the underscore-named name helpers. Each entry wraps a
 * function from this module's own files.
 */
#include <nanobind/nanobind.h>

#include "cli/common/module_entry.hpp"
#include "cli/output_drops/jobs.hpp"
#include "cli/output_drops/names.hpp"
#include "cli/output_drops/records.hpp"
#include "cli/output_drops/writer.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace od = cli::output_drops;

CLI_MODULE(output_drops, m) {
    // This comes first because new_job and new_written build their instances from the types kept
    // here.
    od::make_records(m);
    m.attr("GENERATED_SUBDIR") = od::kGeneratedSubdir;

    m.def("write_output_drops", &od::write_output_drops,
          "Writes each file a file_monitor payload stands for, never replacing one; returns WrittenArtifact pairs.",
          nb::kw_only(), "file_type"_a, "file_path"_a, "content"_a.none(), "thread_hint"_a.none() = nb::none());
    // This is a second name for the same function object, not a wrapper around it.
    m.attr("write_artifacts_to_tmp") = m.attr("write_output_drops");
    m.def("format_generated_line", &od::format_generated_line,
          "The line that announces a generated file: \"Generated a file: <label> (<absolute path>)\".", "label"_a,
          "absolute_path"_a);
    m.def("file_monitor_to_artifact_jobs", &od::file_monitor_to_artifact_jobs,
          "The files a file_monitor payload stands for, as ArtifactJob records, in memory only.", "file_type"_a,
          "file_path"_a, "content"_a.none());

    // The max_len default is read from kSegmentMaxLen, so the Python default follows the C++
    // constant.
    m.def("_sanitize_path_segment", &od::sanitize_path_segment,
          "The thread folder name for a value: letters, digits and \"._-\" only, cut to `max_len`.", "value"_a.none(),
          "max_len"_a = od::kSegmentMaxLen);
    m.def("_artifact_dir", &od::artifact_dir, "The per-thread folder, created with its parents when missing.",
          "thread_hint"_a.none());
    // The Python keyword "default" arrives as the C++ `fallback` parameter.
    m.def("_safe_filename", &od::safe_filename,
          "A safe file name: the last path component, sanitised, with `ext` appended, cut to 120 characters.",
          "name"_a.none(), "default"_a = nb::str("output"), "ext"_a = nb::str(""));
}
