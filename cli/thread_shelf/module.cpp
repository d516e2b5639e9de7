#include <nanobind/nanobind.h>

#include "cli/common/collected.hpp"
#include "cli/common/module_entry.hpp"
#include "cli/thread_shelf/shelf.hpp"
#include "cli/thread_shelf/timestamps.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using cli::thread_shelf::ThreadShelf;

CLI_MODULE(thread_shelf, m) {
    m.def("_utc_now_iso", &cli::thread_shelf::utc_now_iso);
    m.def("_parse_timestamp", &cli::thread_shelf::parse_timestamp, "value"_a.none());

    nb::class_<ThreadShelf>(m, "OrveloThreadShelf", cli::collected<ThreadShelf>(),
                            "The file of recent sessions, for resume.")
        .def(nb::init<nb::handle>(), "path"_a.none() = nb::none())
        .def_rw("path", &ThreadShelf::path)
        .def("upsert_session", &ThreadShelf::upsert_session, nb::kw_only(), "thread_id"_a,
             "endpoint"_a, "user_id"_a, "language"_a.none(), "cwd"_a.none() = nb::none(),
             "branch"_a.none() = nb::none(), "conversation"_a.none() = nb::none())
        .def("update_conversation", &ThreadShelf::update_conversation, nb::kw_only(), "thread_id"_a,
             "conversation"_a)
        .def("list_sessions", &ThreadShelf::list_sessions, nb::kw_only(),
             "endpoint"_a.none() = nb::none(), "user_id"_a.none() = nb::none(), "limit"_a = 20)
        .def("_load_entries", &ThreadShelf::load_entries)
        .def("_save_entries", &ThreadShelf::save_entries, "entries"_a);
}
