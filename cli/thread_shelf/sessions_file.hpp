// The sessions file on disk: a lenient reader that also tells whether the file may be written, and
// a whole-file writer that never writes what the reader would refuse.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::thread_shelf {

namespace nb = nanobind;

// What the file holds for the store.
struct StoredSessions {
    // The stored entries that qualify (objects with a non-blank "thread_id"), exactly as stored and
    // in file order.
    nb::list entries;
    // None when a write may replace what is at the path: nothing, an empty file, or a file that
    // reads as a list of sessions: empty, or with at least one object holding "thread_id" and no
    // record of another program (a non-blank "thread_id" beside none of the members the store sets
    // and other members) (a folder too: the rename refuses it and the write says so). Otherwise why
    // it must be left as it is, completing "<path> ...": another account's file (root's counts as
    // the user's, as for every file the program trusts), a file too large to read (its sessions may
    // well be valid), content that is not a sessions list (another program's file, a list of other
    // records, a mail or chat export whose messages carry "thread_id"),
    // an object whose "sessions" sit beside other members (read, but a write would drop them), a
    // file that cannot be read, or no regular file at all (a device, a FIFO).
    nb::object left_alone_because = nb::none();
    // The path is the null device: the user turned recording off, nothing needs saying.
    bool quietly = false;
};

// A missing, unreadable or malformed file, or no regular file, gives no entries, silently; a FIFO
// or device is never opened. A file holding {"sessions": [...]} is read through that member.
StoredSessions read_sessions(nb::handle path);

// read_sessions(path).entries.
nb::list load_entries(nb::handle path);

// Writes `entries` as the whole file (indented JSON, non-ASCII kept, platform line endings; a lone
// surrogate, a name's byte that is not UTF-8, as its JSON escape, so the file stays UTF-8 text),
// owner-only (0600), creating missing parent folders owner-only (0700). The file is replaced in one
// step or not at all. Text larger than the reader takes is not written: OSError (errno EFBIG), the
// file left as it was. A path holding something other than a regular file or a folder (a device,
// a FIFO) is not replaced: OSError, nothing written.
void save_entries(nb::handle path, nb::handle entries);

// The entry's "thread_id" text form, trimmed.
nb::str thread_id_of(nb::handle entry);

}  // namespace cli::thread_shelf
