/*
 * Defines the upload_gate module: the LocalAttachment record, the placeholder-address and
 * service-failure errors, the two time-out settings, the upload coroutine with its blocking step,
 * and helpers for content types, boundaries and multipart bodies. upload_attachments runs
 * _upload_attachment_sync on the loop's executor once per attachment, through the callable kept at
 * load, and stops at the first failure.
 */
#include <nanobind/nanobind.h>

#include "cli/common/collected.hpp"
#include "cli/common/module_entry.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/records.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/upload_gate/multipart.hpp"
#include "cli/upload_gate/upload.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ug = cli::upload_gate;

CLI_MODULE(upload_gate, m) {
    // Only path is required; description and type default to empty text, and an empty type makes
    // the upload guess one from the file name.
    cli::make_record(m, "LocalAttachment", "A local file to upload before sending a query.",
                     {{"path"}, {"description", nb::str("")}, {"type", nb::str("")}});
    cli::placeholder_address::define_error(m);
    cli::service_failure::define_error(m);
    // Set as module attributes because upload_timeout_seconds reads these names back at each
    // upload, so a test may replace them with a smaller positive number.
    m.attr("UPLOAD_TIMEOUT_SECONDS") = ug::kUploadTimeoutSeconds;
    m.attr("UPLOAD_FLOOR_BYTES_PER_SECOND") = ug::kUploadFloorBytesPerSecond;

    cli::def_coroutine(m, "upload_attachments", &ug::upload_attachments,
                       "Uploads each attachment in turn on the loop's executor; the first failure ends the call.",
                       nb::kw_only(), "base_url"_a, "user_id"_a, "thread_id"_a, "attachments"_a,
                       "token"_a.none() = nb::none(), "debug"_a.none() = false);
    m.def("_upload_attachment_sync", &ug::upload_attachment_sync,
          "Blocking: uploads one LocalAttachment and returns its entry.", nb::kw_only(), "base_url"_a, "user_id"_a,
          "thread_id"_a, "attachment"_a, "token"_a.none() = nb::none(), "debug"_a.none() = false);
    // Reads the attribute just defined, so it must come after that m.def; upload_attachments hands
    // this kept callable to the executor for each attachment.
    ug::hold_upload_step(m.attr("_upload_attachment_sync"));
    m.def("_upload_timeout_seconds", &ug::upload_timeout_seconds,
          "The time-out of an upload whose request body is `body_bytes` long, from the module's settings.",
          "body_bytes"_a);
    m.def("_guess_type", &ug::guess_type,
          "The content type for a path, from the host's MIME table by file name; \"file\" when it has none.",
          "local_path"_a);

    // The body writer of one upload, bound to its boundary.
    nb::class_<ug::MultipartBody>(m, "_MultipartBody", cli::collected<ug::MultipartBody>(),
                                  "A multipart/form-data body built into one in-memory byte string.")
        .def(nb::init<nb::str>(), "A body whose parts are separated by `boundary`.", "boundary"_a)
        .def("_append_field", &ug::MultipartBody::append_field, "Appends a form field `name` with its text value.",
             "name"_a, "value"_a)
        .def("_append_file", &ug::MultipartBody::append_file, "Appends a file part with its name, type and bytes.",
             "name"_a, "filename"_a, "content"_a, "content_type"_a)
        .def("finish", &ug::MultipartBody::finish, "Appends the closing delimiter and returns the whole body.");
    m.def("_new_boundary", &ug::new_boundary, "A fresh multipart boundary: a fixed prefix and 32 random hex digits.");
}
