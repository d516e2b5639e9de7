/*
 * Exposes the thread shelf to Python: two timestamp helpers under underscore names, and the
 * OrveloThreadShelf class, whose methods forward to ThreadShelf. The writers read the sessions
 * file afresh on each call. _load_entries and _save_entries give direct access to the whole file,
 * bypassing the sort, the cut and the once-only warning of the public methods.
 */
#include <nanobind/nanobind.h>

#include "cli/common/collected.hpp"
#include "cli/common/module_entry.hpp"
#include "cli/thread_shelf/shelf.hpp"
#include "cli/thread_shelf/timestamps.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using cli::thread_shelf::ThreadShelf;

CLI_MODULE(thread_shelf, m) {
    m.def("_utc_now_iso", &cli::thread_shelf::utc_now_iso, "The current UTC time as ISO 8601 text.");
    m.def("_parse_timestamp", &cli::thread_shelf::parse_timestamp,
          "Seconds since the Unix epoch for a stored time; 0.0 for anything unreadable.", "value"_a.none());

    // Each upsert_session argument is keyword-only. language has no default, so a caller must pass
    // it, None included, while cwd, branch and conversation may be left out; list_sessions' limit
    // is checked and converted by effective_limit.
    nb::class_<ThreadShelf>(m, "OrveloThreadShelf", cli::collected<ThreadShelf>(),
                            "The file of recent sessions, for resume.")
        .def(nb::init<nb::handle>(), "A store at `path`, else ORVELO_THREAD_SHELF, else ~/.orvelo/sessions.json.",
             "path"_a.none() = nb::none())
        .def_rw("path", &ThreadShelf::path, "The sessions file (pathlib.Path).")
        .def("upsert_session", &ThreadShelf::upsert_session, "Records a session as the newest, keeping the last 200.",
             nb::kw_only(), "thread_id"_a, "endpoint"_a, "user_id"_a, "language"_a.none(), "cwd"_a.none() = nb::none(),
             "branch"_a.none() = nb::none(), "conversation"_a.none() = nb::none())
        .def("update_conversation", &ThreadShelf::update_conversation, "Sets the topic title of a stored session.",
             nb::kw_only(), "thread_id"_a, "conversation"_a)
        .def("list_sessions", &ThreadShelf::list_sessions,
             "The stored sessions, newest first, of one endpoint and user when given.", nb::kw_only(),
             "endpoint"_a.none() = nb::none(), "user_id"_a.none() = nb::none(), "limit"_a = 20)
        .def("_load_entries", &ThreadShelf::load_entries, "Every stored entry, read afresh from the file.")
        .def("_save_entries", &ThreadShelf::save_entries, "Rewrites the file whole with `entries`.", "entries"_a);
}
