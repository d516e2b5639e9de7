// The session picker's model: rows made from stored sessions, the search, the highlighted row and
// their rendering as toolkit fragments; ages ("3 hours ago") and rows of the numbered list.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/common/py.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

// Makes the record SessionPickerEntry in the module.
void define_picker_records(nb::module_& m);

// A stored session's member as shown: str(value) trimmed; "" (or `fallback`) when missing, empty or
// blank.
nb::str trimmed_member_text(nb::handle session, py::Literal key, const char* fallback = "");

nb::str format_relative_time(nb::handle value);   // [_format_relative_time]
nb::str saved_session_label(nb::handle session);  // [_build_saved_session_label]

class PickerNavigator {
public:
    explicit PickerNavigator(nb::handle sessions);

    nb::list filtered_entries() const;
    void move(long long delta);
    void append_filter(nb::str value);
    void backspace_filter();
    nb::object current_thread_id() const;
    nb::list render_fragments();

    nb::list entries;  // SessionPickerEntry records
    nb::str filter_text{""};
    long long selected_index = 0;

    // Every host-object field, for the garbage collector (cli/common/collected.hpp).
    template <typename Visit>
    void visit_host_fields(Visit&& visit) {
        visit(entries), visit(filter_text);
    }
};

}  // namespace cli::helm_desk
