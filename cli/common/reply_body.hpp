// The body of a service's HTTP reply, read by its framing from the reply's own byte stream, within a
// cap counted on the bytes that arrive. The host's client never decodes the framing: its parser
// takes framing numbers the grammar forbids (a sign, "0x", underscores, blanks), and a chunk size of
// "-1" makes it read the rest of the connection at once, whatever the read asked for.
//
// The framing, checked by its grammar before any byte of the body is read:
// - a 1xx, 204 or 304 reply has no body;
// - Transfer-Encoding: the one coding "chunked" (any letter case), in an HTTP/1.1 reply; any other
//   coding, or any coding in an HTTP/1.0 reply, cannot be read.
//   Each chunk-size line is at most kMaxChunkLineBytes, its size 1 to kMaxChunkSizeDigits hex digits,
//   then optional blanks and extensions after ";"; the last chunk's trailer is at most
//   kMaxTrailerLines lines. Chunked framing wins over a Content-Length;
// - Content-Length: digits only (blanks around each value allowed), fitting in 64 bits; several
//   values (headers or a comma list) must all be the same number;
// - neither: the body runs to the connection's close.
// The body read so far is held in one buffer, at most cap + 1 bytes (about twice that while it
// grows), however many chunks it came in.
// A framing that breaks these rules raises BadFraming (an http.client.HTTPException); a body that
// ends short of its framing raises http.client.IncompleteRead; a read's own failure (a time-out, a
// reset) passes as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nanobind/nanobind.h>

namespace cli::reply_body {

namespace nb = nanobind;

inline constexpr std::size_t kMaxChunkLineBytes = 4096;
inline constexpr std::size_t kMaxChunkSizeDigits = 16;
inline constexpr std::size_t kMaxTrailerLines = 100;

// The class raised for a framing that breaks its grammar (made once, kept).
nb::handle bad_framing_class();

struct Framing {
    enum class Kind { kNone, kLength, kChunked, kToClose } kind;
    std::uint64_t length = 0;  // kLength: the declared length
};

// The framing of `reply` (an http.client.HTTPResponse whose headers are read); raises BadFraming.
Framing framing_of(nb::handle reply);

// Reads the body of `reply` by `framing`, up to cap + 1 bytes: more than `cap` bytes back means the
// body goes on past the cap (what follows is not read). `reply` may also be an in-memory file (a
// body urllib already holds), read up to cap + 1 bytes. Raises as the header says.
nb::bytes read(nb::handle reply, const Framing& framing, std::size_t cap);

// framing_of, then read.
nb::bytes read(nb::handle reply, std::size_t cap);

}  // namespace cli::reply_body
