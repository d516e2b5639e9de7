#include "cli/common/reply_body.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/runtime_class.hpp"

namespace cli::reply_body {

namespace {

constexpr std::size_t kReadPieceBytes = 64 * 1024;

[[noreturn]] void bad_framing(const char* why) { raise(bad_framing_class(), why); }

// The body's bytes as they arrive, in one buffer: a list of the pieces read would cost an object
// for each chunk, many times its byte for a body of one-byte chunks.
using Arrived = std::string;

nb::bytes as_bytes(const Arrived& arrived) { return nb::bytes(arrived.data(), arrived.size()); }

[[noreturn]] void cut_short(const Arrived& arrived) {
    raise_instance(py::import("http.client").attr("IncompleteRead")(as_bytes(arrived)));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// A Content-Length value: 1*DIGIT fitting in 64 bits; nothing else.
std::optional<std::uint64_t> decimal_length(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The header's values (every line of that name), each split at its commas; empty when it is absent.
// Header values are Latin-1 text (http.client decodes them so): their bytes are read back as such.
std::vector<std::string> list_values(nb::handle headers, const char* name) {
    std::vector<std::string> values;
    nb::object lines = headers.attr("get_all")(name);
    if (lines.is_none()) return values;
    for (nb::handle line : lines) {
        nb::object raw = py::str(line).attr("encode")("latin-1", "replace");
        std::string text(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = text.find(',', start);
            values.emplace_back(trimmed(std::string_view(text).substr(start, comma - start)));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return values;
}

std::string_view view(nb::handle bytes) {
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// One line of the chunked framing, its line end taken off; raises when it is longer than allowed
// or the body ends before it does.
std::string next_line(nb::handle fp, const Arrived& arrived) {
    nb::object line = fp.attr("readline")(kMaxChunkLineBytes + 1);
    std::string_view text = view(line);
    if (text.empty() || text.back() != '\n') {
        if (text.size() > kMaxChunkLineBytes) bad_framing("a chunk line is longer than the program reads");
        cut_short(arrived);
    }
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return std::string(text);
}

// chunk-size [ BWS ";" chunk-ext ]: the size, 1 to kMaxChunkSizeDigits hex digits.
std::uint64_t chunk_size(std::string_view line) {
    std::string_view size = line.substr(0, line.find(';'));
    while (!size.empty() && is_blank(size.back())) size.remove_suffix(1);
    if (size.empty() || size.size() > kMaxChunkSizeDigits) bad_framing("a chunk size cannot be read");
    std::uint64_t value = 0;
    for (char c : size) {
        int digit = hex_value(c);
        if (digit < 0) bad_framing("a chunk size cannot be read");
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Appends exactly `count` bytes of `fp` to `arrived`; raises IncompleteRead when the body ends first.
void read_exactly(nb::handle fp, std::uint64_t count, Arrived& arrived) {
    while (count > 0) {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, kReadPieceBytes));
        nb::object piece = fp.attr("read")(wanted);
        std::string_view got = view(piece);
        if (got.empty()) cut_short(arrived);
        arrived.append(got);
        count -= got.size();
    }
}

nb::bytes read_chunked(nb::handle fp, std::size_t cap) {
    Arrived arrived;
    for (;;) {
        std::uint64_t size = chunk_size(next_line(fp, arrived));
        if (size == 0) break;
        // Past the cap: only the byte that shows it is read.
        std::uint64_t room = cap + 1 - arrived.size();
        read_exactly(fp, std::min(size, room), arrived);
        if (size >= room) return as_bytes(arrived);
        if (!next_line(fp, arrived).empty()) bad_framing("a chunk does not end where its size says");
    }
    for (std::size_t lines = 0;; ++lines) {
        // The trailer: its fields are not read. A close right after the last chunk ends the body too.
        nb::object line = fp.attr("readline")(kMaxChunkLineBytes + 1);
        std::string_view text = view(line);
        if (text.empty() || text == "\r\n" || text == "\n") break;
        if (text.back() != '\n' || lines == kMaxTrailerLines) bad_framing("the reply's trailer cannot be read");
    }
    return as_bytes(arrived);
}

// Past the cap: only the byte that shows it is read, whatever length the reply declares.
nb::bytes read_length(nb::handle fp, std::uint64_t length, std::size_t cap) {
    Arrived arrived;
    read_exactly(fp, std::min<std::uint64_t>(length, cap + 1), arrived);
    return as_bytes(arrived);
}

nb::bytes read_to_close(nb::handle fp, std::size_t cap) {
    Arrived arrived;
    while (arrived.size() <= cap) {
        nb::object piece = fp.attr("read")(std::min(kReadPieceBytes, cap + 1 - arrived.size()));
        std::string_view got = view(piece);
        if (got.empty()) break;
        arrived.append(got);
    }
    return as_bytes(arrived);
}

}  // namespace

nb::handle bad_framing_class() {
    static Kept cls;
    return cls.get_or_make([] {
        return runtime_class::make("_BadFraming", nb::make_tuple(py::import("http.client").attr("HTTPException")),
                                   nb::dict(), "A reply whose framing (its length, a chunk size) breaks its grammar.");
    });
}

Framing framing_of(nb::handle reply) {
    nb::object status = reply.attr("status");
    std::optional<long long> code = py::to_int(status);
    if (code && ((*code >= 100 && *code < 200) || *code == 204 || *code == 304)) return {Framing::Kind::kNone};
    nb::object headers = reply.attr("headers");
    std::vector<std::string> codings = list_values(headers, "Transfer-Encoding");
    if (!codings.empty()) {
        std::string coding = codings[0];
        std::transform(coding.begin(), coding.end(), coding.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        bool chunked = codings.size() == 1 && coding == "chunked";
        // An HTTP/1.0 reply has no transfer codings: one that names some has a framing not to be trusted.
        bool http_1_0 = py::to_int(reply.attr("version")) == 10;
        if (!chunked || http_1_0) bad_framing("the reply's transfer coding cannot be read");
        return {Framing::Kind::kChunked};
    }
    std::vector<std::string> lengths = list_values(headers, "Content-Length");
    if (lengths.empty()) return {Framing::Kind::kToClose};
    std::optional<std::uint64_t> length;
    for (const std::string& value : lengths) {
        std::optional<std::uint64_t> parsed = decimal_length(value);
        if (!parsed || (length && *length != *parsed)) bad_framing("the reply's Content-Length cannot be read");
        length = parsed;
    }
    return {Framing::Kind::kLength, *length};
}

nb::bytes read(nb::handle reply, const Framing& framing, std::size_t cap) {
    nb::object fp = reply.attr("fp");
    if (fp.is_none()) return nb::bytes("", 0);
    switch (framing.kind) {
        case Framing::Kind::kNone: return nb::bytes("", 0);
        case Framing::Kind::kLength: return read_length(fp, framing.length, cap);
        case Framing::Kind::kChunked: return read_chunked(fp, cap);
        case Framing::Kind::kToClose: return read_to_close(fp, cap);
    }
    bad_framing("the reply's framing is of no kind the program reads");  // no value of Kind comes here
}

nb::bytes read(nb::handle reply, std::size_t cap) {
    if (!nb::isinstance(reply, py::import("http.client").attr("HTTPResponse"))) {
        return nb::borrow<nb::bytes>(reply.attr("read")(cap + 1));
    }
    return read(reply, framing_of(reply), cap);
}

}  // namespace cli::reply_body
