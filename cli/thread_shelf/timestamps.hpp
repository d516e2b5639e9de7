// Session times: written as ISO 8601 UTC text, read back as epoch seconds for ordering.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::thread_shelf {

namespace nb = nanobind;

// The current UTC time, e.g. "2024-05-01T09:30:00.123456+00:00" (no fraction when it is zero).
nb::str utc_now_iso();

// Seconds since the Unix epoch for a stored time: a number as is, ISO 8601 text ("Z" allowed; no
// offset means local time), anything unreadable or empty as 0.0. Never raises an ordinary error.
double parse_timestamp(nb::handle value);

}  // namespace cli::thread_shelf
