// Text assembly for the driver's lines: "".join(str(p) for p in parts).
#pragma once
#include <initializer_list>

#include <nanobind/nanobind.h>

namespace cli::helm_desk::driver {
namespace nb = nanobind;

nb::str join_text(std::initializer_list<nb::handle> parts);

// The configuration's user id as shown and stored: a missing one (None) is the empty text.
nb::object user_id_text(nb::handle cfg);

// "failed to upload attachments:" and the failure's text (for an unconfigured file service, how to
// set its address), which may quote the file service's reply: shown as text, never as markup or
// terminal control sequences.
void say_upload_failure(nb::handle console, nb::handle failure);
}  // namespace cli::helm_desk::driver
