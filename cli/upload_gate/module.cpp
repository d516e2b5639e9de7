#include <nanobind/nanobind.h>

#include "cli/common/collected.hpp"
#include "cli/common/module_entry.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/records.hpp"
#include "cli/upload_gate/multipart.hpp"
#include "cli/upload_gate/upload.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ug = cli::upload_gate;

CLI_MODULE(upload_gate, m) {
    nb::object local = cli::make_record(
        m, "LocalAttachment",
        {{"path"}, {"description", nb::str("")}, {"type", nb::str("")}});
    local.attr("__doc__") = "A local file to upload before sending a query.";
    cli::placeholder_address::define_error(m);

    cli::def_coroutine(m, "upload_attachments", &ug::upload_attachments, nb::kw_only(), "base_url"_a, "user_id"_a,
                       "thread_id"_a, "attachments"_a, "token"_a.none() = nb::none(), "debug"_a.none() = false);
    m.def("_upload_attachment_sync", &ug::upload_attachment_sync, nb::kw_only(), "base_url"_a,
          "user_id"_a, "thread_id"_a, "attachment"_a, "token"_a.none() = nb::none(),
          "debug"_a.none() = false);
    ug::hold_upload_step(m.attr("_upload_attachment_sync"));
    m.def("_guess_type", &ug::guess_type, "local_path"_a);

    // The body writer of one upload, bound to its boundary.
    nb::class_<ug::MultipartBody>(m, "_MultipartBody", cli::collected<ug::MultipartBody>())
        .def(nb::init<nb::str>(), "boundary"_a)
        .def("_append_field", &ug::MultipartBody::append_field, "name"_a, "value"_a)
        .def("_append_file", &ug::MultipartBody::append_file, "name"_a, "filename"_a, "content"_a,
             "content_type"_a)
        .def("finish", &ug::MultipartBody::finish);
    m.def("_new_boundary", &ug::new_boundary);
}
