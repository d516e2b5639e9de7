// The sessions file on disk: a lenient reader that also tells whether the file may be written, and
// a whole-file writer that never writes what the reader would refuse.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::thread_shelf {

namespace nb = nanobind;

// The file's name in the program's own folder.
inline constexpr char kFileName[] = "sessions.json";

// Entries kept by upsert_session, newest first: no file the store writes holds more.
inline constexpr size_t kMaxSessions = 200;

// The store's own file: ~/.orvelo/sessions.json (a pathlib.Path).
nb::object own_location();

// Which rule tells whether a write may replace the file at a path. Reading is the same at every
// place: every object with a non-blank "thread_id" is a session, exactly as stored.
enum class Place {
    // The store's own file (own_location(), by whatever name reaches its folder) or a path the
    // caller passed: the store's by its place. Members written by hand travel with a session.
    Chosen,
    // A path a setting (ORVELO_THREAD_SHELF) names, other than the own file: a setting typed once
    // may name any file of the user's, so the file is written only when it has the shape of what
    // the store writes, a plain list of at most kMaxSessions records each with a non-blank text
    // "thread_id" and a text "updated_at" (older records lacking members added since included).
    Named,
};

// Whether `path` names own_location(), also through another name of its folder (a link to it), or
// a write of it lands where one of own_location() lands (a link of any name to the own file, or
// the file the own file links to); false when no home folder can be told.
bool is_own_location(nb::handle path);

// What the file holds for the store.
struct StoredSessions {
    // The stored entries that qualify (objects with a non-blank "thread_id", in a list or in an
    // object's "sessions" list), exactly as stored and in file order, from any regular file of the
    // user's the reader takes, whether or not a write may replace it.
    nb::list entries;
    // None when a write may replace what is at the path: nothing (or a link the user owns to a name
    // whose folder is the user's), or a file of the user's, with its owner's write bit, that is the
    // store's by the rule of its Place: when Chosen, an empty file, or a list (also under a lone
    // "sessions" member) that is empty or holds an object with a "thread_id" member; when Named, a
    // plain list of at most kMaxSessions elements of which every one is an object with a non-blank
    // text "thread_id" and a text "updated_at" (what every record the store has written carries;
    // other members beside them are kept), [] included. A folder counts as writable too: the rename
    // refuses it and the write says so. Otherwise why it must be left as it is, completing
    // "<path> ...": another account's file or link (root's counts as the user's, as for every file
    // the program trusts), a file its owner made read-only, a link that ends where no file can be
    // made, a file too large to read (its sessions may well be valid), content that is not the
    // store's (another program's file, a list of other records, a chat export whose messages carry
    // "thread_id" but no "updated_at", more records than the store keeps, an empty file or a
    // wrapping object at a named path), an object whose "sessions" sit beside other members (read,
    // but a write would drop them), a file that cannot be read, or no regular file at all (a device,
    // a FIFO).
    nb::object left_alone_because = nb::none();
    // The path is the null device: the user turned recording off, nothing needs saying.
    bool quietly = false;
};

// A missing, unreadable or malformed file, or no regular file, gives no entries, silently; a FIFO
// or device is never opened, nor a file of another account's. Links are followed as write_target
// follows them (user_files).
StoredSessions read_sessions(nb::handle path, Place place);

// read_sessions(path, ...).entries: the same at every place.
nb::list load_entries(nb::handle path);

// Writes `entries` as the whole file (indented JSON, non-ASCII kept, platform line endings; a lone
// surrogate, a name's byte that is not UTF-8, as its JSON escape, so the file stays UTF-8 text),
// creating missing parent folders owner-only (0700). A new file is owner-only (0600, whatever the
// umask); a file that is replaced keeps its group and its mode (user_files::kept_mode). A link at
// `path` stays: the file at the end of its chain is replaced (or made, its folder being there), and
// a chain user_files::write_target refuses is an OSError, nothing written. The file is replaced in one
// step or not at all. Text larger than the reader takes is not written: OSError (errno EFBIG), the
// file left as it was. A path holding something other than a regular file or a folder (a device,
// a FIFO), another account's file or a read-only one is not replaced: OSError, nothing written.
void save_entries(nb::handle path, nb::handle entries);

// The entry's "thread_id" text form, trimmed.
nb::str thread_id_of(nb::handle entry);

}  // namespace cli::thread_shelf
