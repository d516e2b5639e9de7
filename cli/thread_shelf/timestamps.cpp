#include "cli/thread_shelf/timestamps.hpp"

#include <cmath>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"

namespace cli::thread_shelf {

nb::str utc_now_iso() {
    nb::handle datetime = py::import("datetime");
    nb::object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    return nb::str(now.attr("isoformat")());
}

namespace {

double from_number(nb::handle value) {
    if (py::is_bool(value)) return 1.0;  // only true reaches here: false is empty
    double seconds = py::to_float(value).value_or(0.0);
    // NaN would break the newest-first ordering; it is no readable time.
    return std::isnan(seconds) ? 0.0 : seconds;
}

double from_text(nb::handle value) {
    nb::str text = py::strip(value);
    if (py::len(text) == 0) return 0.0;
    nb::object iso = text.attr("replace")("Z", "+00:00");
    nb::object when = py::import("datetime").attr("datetime").attr("fromisoformat")(iso);
    // A naive date-time is local time; timestamp() applies the machine's zone.
    return nb::cast<double>(when.attr("timestamp")());
}

}  // namespace

double parse_timestamp(nb::handle value) {
    try {
        if (!py::truthy(value)) return 0.0;
        if (py::is_number(value) || py::is_bool(value)) return from_number(value);
        if (py::is_str(value)) return from_text(value);
        return 0.0;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return 0.0;
    }
}

}  // namespace cli::thread_shelf
