// The host's json module with the option sets the system uses, so bytes match json.dumps exactly.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::json {

namespace nb = nanobind;

enum class Style {
    Default,        // json.dumps(v): ", " / ": ", ASCII escapes
    Unicode,        // ensure_ascii=False, ", " / ": " (agent frames)
    Compact,        // ensure_ascii=False, "," / ":"
    CompactAscii,   // separators "," / ":", ASCII escapes
    Pretty,         // ensure_ascii=False, indent=2
    PrettyAscii,    // indent=2, ASCII escapes (credentials file)
    UnicodeSorted,  // ensure_ascii=False, sort_keys=True, ", " / ": " (order-blind comparison text)
};

// json.dumps with one of the named option sets; raises what json.dumps raises.
nb::str dumps(nb::handle value, Style style = Style::Default);
// json.loads(text); raises json.JSONDecodeError (a ValueError) and RecursionError as json does.
nb::object loads(nb::handle text);

// Why json.loads failed with `e`, in the program's own words, when the text ran into a limit of the
// reader rather than a fault of its syntax: nesting deeper than the interpreter's recursion limit
// (RecursionError), or an integer with more digits than int() converts (a ValueError, no subclass).
// None for any other error, a JSONDecodeError among them.
nb::object limit_words(const nb::python_error& e);

}  // namespace cli::json
