// cli.upload_gate: uploading local files (LocalAttachment records) to the file service, one
// multipart POST per file, before a query names them.
//
// The module loads no sibling.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"
#include "cli/common/seams.hpp"

namespace cli::upload_gate {

namespace nb = nanobind;

inline constexpr const char* kUploadPath = "/api/v2/upload_attachment";

// The whole upload of one file, from connecting to the reply read, ends within its time-out: the
// fixed part, plus the request body's size at the floor rate, so that a large file on a slow link
// has the time its sending takes, while a service that reads or answers slowly still cannot hold
// the run past a bound known before the request starts. A 50 MB file gets 30 + 763 s; a 1 MiB one
// 30 + 16 s.
inline constexpr double kUploadTimeoutSeconds = 30.0;
inline constexpr double kUploadFloorBytesPerSecond = 64.0 * 1024;  // about 0.5 Mbit/s

namespace seams {
// The module's seams (cli/common/seams.hpp), read at each upload: a test that cannot wait for the
// real bound sets a smaller fixed part or a faster floor rate (a positive number).
inline const ModuleName upload_timeout_seconds{"UPLOAD_TIMEOUT_SECONDS"};
inline const ModuleName upload_floor_bytes_per_second{"UPLOAD_FLOOR_BYTES_PER_SECOND"};
}  // namespace seams

// The time-out of an upload whose request body is `body_bytes` long, from the module's settings.
double upload_timeout_seconds(std::size_t body_bytes);

// The content type for a path, from the host's MIME table by file name; "file" when it has none.
nb::str guess_type(nb::handle local_path);

// Blocking: uploads one LocalAttachment and returns its entry
// {"file_path": <relative_path>, "type": <content type sent>, "description": ...}.
nb::dict upload_attachment_sync(nb::str base_url, nb::str user_id, nb::str thread_id, nb::handle attachment,
                                nb::handle token, nb::handle debug);

// Keeps the module's bound `_upload_attachment_sync` (cli/common/kept.hpp): the executor runs
// that callable, so each upload's blocking step is the module's public one. Called once at load.
void hold_upload_step(nb::handle bound_upload_attachment_sync);

// Uploads each attachment in turn on the loop's executor; the first failure ends the call.
Task<nb::object> upload_attachments(nb::str base_url, nb::str user_id, nb::str thread_id, nb::list attachments,
                                    nb::object token, nb::object debug);

}  // namespace cli::upload_gate
