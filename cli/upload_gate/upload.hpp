// cli.upload_gate: uploading local files (LocalAttachment records) to the file service, one
// multipart POST per file, before a query names them.
//
// Seams: none; the module loads no sibling.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"

namespace cli::upload_gate {

namespace nb = nanobind;

inline constexpr const char* kUploadPath = "/api/v2/upload_attachment";
// The whole upload of one file, from connecting to the reply read, ends within this time.
inline constexpr double kUploadTimeoutSeconds = 30.0;

// The content type for a path, from the host's MIME table by file name; "file" when it has none.
nb::str guess_type(nb::handle local_path);

// Blocking: uploads one LocalAttachment and returns its entry
// {"file_path": <relative_path>, "type": <content type sent>, "description": ...}.
nb::dict upload_attachment_sync(nb::str base_url, nb::str user_id, nb::str thread_id,
                                nb::handle attachment, nb::handle token, nb::handle debug);

// Keeps the module's bound `_upload_attachment_sync` (cli/common/kept.hpp): the executor runs
// that callable, so each upload's blocking step is the module's public one. Called once at load.
void hold_upload_step(nb::handle bound_upload_attachment_sync);

// Uploads each attachment in turn on the loop's executor; the first failure ends the call.
Task<nb::object> upload_attachments(nb::str base_url, nb::str user_id, nb::str thread_id,
                                    nb::list attachments, nb::object token, nb::object debug);

}  // namespace cli::upload_gate
