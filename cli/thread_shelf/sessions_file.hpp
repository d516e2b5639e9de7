// The sessions file on disk: a lenient reader and a whole-file writer.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::thread_shelf {

namespace nb = nanobind;

// The stored entries that qualify (objects with a non-blank "thread_id"), exactly as stored and
// in file order. A missing, unreadable or malformed file gives an empty list, silently. A file
// holding {"sessions": [...]} is read through that member.
nb::list load_entries(nb::handle path);

// Writes `entries` as the whole file (indented JSON, non-ASCII kept, platform line endings),
// owner-only (0600), creating missing parent folders owner-only (0700). The file is replaced in one
// step or not at all.
void save_entries(nb::handle path, nb::handle entries);

// The entry's "thread_id" text form, trimmed.
nb::str thread_id_of(nb::handle entry);

}  // namespace cli::thread_shelf
