// Keeping a known secret out of text that is shown or raised (error texts, debug lines), for
// example a service reply that echoes the token back.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::redact {

namespace nb = nanobind;

// `text` (str) with every spelling of `secret` a service may echo replaced by its masked form
// (text::mask_secret): the secret as it is, as a JSON string writes it (non-ASCII as \u escapes or
// not, "/" as "\/" or not) and percent-encoded (hex digits in either case, "/" kept or encoded,
// a blank as "+" or "%20"). A secret that is not text, or too short for the mask to hide anything
// (8 characters or fewer), leaves the text unchanged.
nb::str secret_in(nb::handle text, nb::handle secret);

// True when `text` (str) holds `secret` in one of the spellings above.
bool shows_secret(nb::handle text, nb::handle secret);

}  // namespace cli::redact
