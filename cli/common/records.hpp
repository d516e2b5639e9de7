// Records are host dataclasses made at module init: value equality, repr, positional or keyword
// construction with defaults, and (frozen) refused assignment.
//
//   cli::make_record(m, "SessionBindingUpdate", "How the server bound the session.",
//                    {{"requested_thread_id"}, {"active_thread_id"}, {"is_new", nb::bool_(false)}},
//                    /*frozen=*/true);
#pragma once

#include <initializer_list>

#include <nanobind/nanobind.h>

namespace cli {

namespace nb = nanobind;

struct RecordField {
    const char* name;
    nb::object default_value = nb::object();    // unset: required field
    nb::object default_factory = nb::object();  // e.g. builtins.list for a fresh [] per record
    bool kw_only = false;
};

// Makes the dataclass `module.name` with the one-line docstring `doc`, stores it in the module's
// dict and returns it.
nb::object make_record(nb::module_& m, const char* name, const char* doc, std::initializer_list<RecordField> fields,
                       bool frozen = false);

}  // namespace cli
