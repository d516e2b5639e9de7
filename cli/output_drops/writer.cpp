/*
 * Writes the jobs a file_monitor payload yields into a per-thread folder. The folder is made only
 * when at least one job exists. Each job then gets a fresh, exclusively created file, and its
 * resolved path is paired with the job's label. format_generated_line only joins text.
 */
#include "cli/output_drops/writer.hpp"

#include "cli/common/arg_checks.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/undo_guard.hpp"
#include "cli/common/user_files.hpp"
#include "cli/common/user_home.hpp"
#include "cli/output_drops/jobs.hpp"
#include "cli/output_drops/names.hpp"
#include "cli/output_drops/records.hpp"

namespace cli::output_drops {

namespace {

// Enough redraws that only a broken random source could exhaust them.
constexpr int kNameAttempts = 64;

// The prefix is ten hex characters of a random UUID4, so each name has 16^10 possible prefixes.
nb::object random_prefix() {
    nb::object hex = py::import("uuid").attr("uuid4")().attr("hex");
    return hex[nb::slice(0, 10)];
}

// Writes `data` to a file of its own in `folder` and returns that file's path. A write that fails
// part-way removes the partial file before the error goes on.
nb::object write_new_file(nb::handle folder, nb::handle safe_name, nb::handle data) {
    nb::handle io = py::import("io");
    for (int attempt = 1;; ++attempt) {
        nb::object target = folder / (random_prefix() + nb::str("_") + safe_name);
        nb::object file;
        try {
            // Mode "xb" either creates the file or raises FileExistsError. That error draws a new
            // prefix until attempt 64, where it reaches the caller like any other error.
            file = io.attr("open")(target, "xb");
        } catch (nb::python_error& e) {
            if (attempt < kNameAttempts && e.matches(PyExc_FileExistsError)) continue;
            throw;
        }
        // Guards run in reverse order of construction, so on failure the file is closed before it
        // is unlinked. After release only the closing guard still acts, and closing an already
        // closed file object does nothing.
        UndoGuard remove_partial([&] { target.attr("unlink")(nb::arg("missing_ok") = true); });
        UndoGuard close_file([&] { file.attr("close")(); });
        file.attr("write")(data);
        file.attr("close")();
        remove_partial.release();
        return target;
    }
}

}  // namespace

nb::object artifact_dir(nb::handle thread_hint) {
    // A None hint gives the "unknown-thread" segment, so all hint-less files share one folder.
    nb::object folder = user_home::config_folder() / sanitize_path_segment(thread_hint) / nb::str(kGeneratedSubdir);
    user_files::make_owner_only_dirs(folder);  // ~/.orvelo also holds the credentials
    return folder;
}

nb::list write_output_drops(nb::str file_type, nb::str file_path, nb::handle content, nb::handle thread_hint) {
    arg_checks::text_or_none(thread_hint, "write_output_drops", "thread_hint");
    nb::list jobs = file_monitor_to_artifact_jobs(file_type, file_path, content);
    nb::list written;
    if (py::len(jobs) == 0) return written;

    nb::object folder = artifact_dir(thread_hint);
    for (nb::handle job : jobs) {
        nb::object label = job.attr("label");
        // Only the text after the last "/" names the file: the label "reports/q1.json" gives
        // "q1.json", while the result keeps the full label.
        nb::object leaf = label.attr("rsplit")("/", 1)[-1];
        nb::str safe = safe_filename(leaf, nb::str("artifact"), nb::str(""));
        nb::object target = write_new_file(folder, safe, job.attr("data"));
        written.append(new_written(label, py::str(target.attr("resolve")())));
    }
    return written;
}

nb::str format_generated_line(nb::str label, nb::str absolute_path) {
    return nb::borrow<nb::str>(nb::str("Generated a file: ") + label + nb::str(" (") + absolute_path + nb::str(")"));
}

}  // namespace cli::output_drops
