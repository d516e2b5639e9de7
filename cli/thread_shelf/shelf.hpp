// cli.thread_shelf, the recent sessions: OrveloThreadShelf stores the sessions the user ran, for
// "/resume" and the session picker. It holds only the file's location; every call reads the file
// afresh and every change rewrites it whole.
//
// Seams: none; the module loads no sibling.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/thread_shelf/sessions_file.hpp"

namespace cli::thread_shelf {

namespace nb = nanobind;

// Longest topic title stored, in characters: the service may send any length, and a title is only
// shown on one picker row. A longer one is cut and ends in "…". With it, 200 entries of ordinary
// sessions stay far below the size the file is read back at.
inline constexpr size_t kMaxTitleChars = 1000;

class ThreadShelf {
public:
    // `path`: text or None; None or "" falls back to ORVELO_THREAD_SHELF, then
    // ~/.orvelo/sessions.json. A leading "~" is expanded whatever the source.
    explicit ThreadShelf(nb::handle path);

    nb::object path;  // pathlib.Path
    // The path ORVELO_THREAD_SHELF named when it chose `path`, else None: while `path` is still that
    // one (and not the own file), the file there is written only when it has the store's shape.
    nb::object named_by_setting = nb::none();

    void upsert_session(nb::str thread_id, nb::str endpoint, nb::str user_id, nb::handle language, nb::handle cwd,
                        nb::handle branch, nb::handle conversation);
    void update_conversation(nb::str thread_id, nb::str conversation);
    nb::list list_sessions(nb::handle endpoint, nb::handle user_id, nb::handle limit);

    nb::list load_entries();
    void save_entries(nb::handle entries);

    // Every host-object field, for the garbage collector (cli/common/collected.hpp).
    template <typename Visit>
    void visit_host_fields(Visit&& visit) {
        visit(path);
        visit(named_by_setting);
    }

private:
    // Place::Named while `path` is the one the setting named, Place::Chosen otherwise.
    Place place() const;
    // A file the store may not write (StoredSessions::left_alone_because: too large to read, not the
    // store's by the rule of its place, another user's, made read-only, no regular file, a link that
    // cannot be written through) may hold every session the user has, or another program's data:
    // upsert_session and update_conversation leave it alone and say so on standard error, once per
    // store; the null device turns recording off without a word. list_sessions still lists what it
    // holds.
    bool writable_sessions(nb::list& entries);
    bool left_alone_reported = false;
};

}  // namespace cli::thread_shelf
