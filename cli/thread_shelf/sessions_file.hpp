// The sessions file on disk: a lenient reader and a whole-file writer that never writes what the
// reader would refuse.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::thread_shelf {

namespace nb = nanobind;

// What the file holds for the store.
struct StoredSessions {
    // The stored entries that qualify (objects with a non-blank "thread_id"), exactly as stored and
    // in file order.
    nb::list entries;
    // A regular file skipped only because it is larger than the reader takes (user_files'
    // kMaxReadBytes). Its entries may well be valid: a writer must leave such a file alone.
    bool oversized = false;
};

// A missing, unreadable or malformed file gives no entries, silently. A file holding
// {"sessions": [...]} is read through that member.
StoredSessions read_sessions(nb::handle path);

// read_sessions(path).entries.
nb::list load_entries(nb::handle path);

// Writes `entries` as the whole file (indented JSON, non-ASCII kept, platform line endings),
// owner-only (0600), creating missing parent folders owner-only (0700). The file is replaced in one
// step or not at all. Text larger than the reader takes is not written: OSError (errno EFBIG), the
// file left as it was.
void save_entries(nb::handle path, nb::handle entries);

// The entry's "thread_id" text form, trimmed.
nb::str thread_id_of(nb::handle entry);

}  // namespace cli::thread_shelf
