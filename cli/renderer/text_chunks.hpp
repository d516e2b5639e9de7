// Text that grows by appended pieces (stream deltas), in time linear in its length.
//
// A str is immutable, so `text + piece` copies everything gathered so far on every append and a
// stream costs the square of its length. Instead the pieces are kept as they arrive; every
// kFoldAt of them are joined into one folded piece (each character is copied once there). Every
// read of the whole text joins the folded pieces anew (no joined copy is kept), so it costs the
// text's length: the per-delta paths read only a tail, and the whole text is read where a stream
// completes or Python reads the field. The pieces live in a host list, so a renderer field holds
// them like any other host value: [list of folded pieces, recent piece, recent piece, ...].
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace cli::renderer::text_chunks {

namespace nb = nanobind;

// No text yet; or `text` (a str) as the one piece.
nb::list make();
nb::list make(nb::handle text);

// Appends a str piece; an empty one is kept out.
void append(nb::handle pieces, nb::handle piece);

// The whole text, joined on every call (folding the recent pieces first).
nb::str join(nb::handle pieces);

// No character gathered.
bool empty(nb::handle pieces);

// A suffix of the text at least `chars` characters long (the whole text when it is shorter),
// copying only the pieces that suffix needs.
nb::str tail(nb::handle pieces, std::size_t chars);

}  // namespace cli::renderer::text_chunks
