// Folder and file names for generated files: only letters, digits and "._-" survive, so every
// name is one line and stays inside the generated-files folder.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::output_drops {

namespace nb = nanobind;

inline constexpr size_t kSegmentMaxLen = 128;
inline constexpr size_t kFileNameMaxLen = 120;

// The thread segment for `value` (text or None): trimmed, other characters turned into "_", cut to
// `max_len`; "unknown-thread" when that leaves "", "." or ".."; a Windows device name (CON, NUL,
// COM1 ...) gets a "_" in front so the folder can exist on every platform.
nb::str sanitize_path_segment(nb::handle value, size_t max_len = kSegmentMaxLen);

// The last path component of `name` (text or None; "/" and, on Windows, "\" separate), or
// `fallback` when there is none; `ext` appended unless already there (any case); characters
// sanitised; cut to 120 characters.
nb::str safe_filename(nb::handle name, nb::str fallback, nb::str ext);

}  // namespace cli::output_drops
