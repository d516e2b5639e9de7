// Keeping a known secret out of text that is shown or raised (error texts, debug lines), for
// example a service reply that echoes the token back.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::redact {

namespace nb = nanobind;

// `text` (str) with every occurrence of `secret` replaced by its masked form (text::mask_secret).
// A secret that is not text, or too short for the mask to hide anything (8 characters or
// fewer), leaves the text unchanged.
nb::str secret_in(nb::handle text, nb::handle secret);

}  // namespace cli::redact
