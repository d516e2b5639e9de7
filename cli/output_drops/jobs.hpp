// From a file_monitor payload to the files it stands for (ArtifactJob records), in memory only.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::output_drops {

namespace nb = nanobind;

// One job per file: "json" one JSON document, "json_folder" one per key, "csv" text or a table,
// "excel"/"binary" none, any other type text or JSON. Empty content gives no job. Raises (before
// any file is touched) when a payload cannot be turned into bytes.
nb::list file_monitor_to_artifact_jobs(nb::str file_type, nb::str file_path, nb::handle content);

}  // namespace cli::output_drops
