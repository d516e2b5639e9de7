// Debug output of frames and of each new connection. Tokens never appear in full: every known
// token, however the frame spells it, is replaced by its masked form (cli/common/redact.hpp).
#include "cli/wire_link/client.hpp"

#include <string>
#include <utility>
#include <vector>

#include "cli/common/console_io.hpp"
#include "cli/common/py.hpp"
#include "cli/common/redact.hpp"
#include "cli/common/text.hpp"

namespace cli::wire_link {

namespace {

// The tokens known to the client: the configured one and every one a query's configuration carried.
std::vector<nb::object> known_tokens(nb::handle config, nb::handle sent_tokens) {
    std::vector<nb::object> out{config.attr("user_token")};
    for (nb::handle token : sent_tokens) out.push_back(nb::borrow(token));
    return out;
}

// The frame as text: str as is, bytes decoded as UTF-8 or else shown as a bytes literal.
std::string frame_text(nb::handle raw) {
    if (PyBytes_Check(raw.ptr())) {
        try {
            return py::utf8(raw.attr("decode")("utf-8"));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
            return py::utf8(py::repr(raw));
        }
    }
    return py::utf8(raw);
}

}  // namespace

void print_frame_debug(nb::handle config, nb::handle sent_tokens, nb::handle direction, nb::handle raw) {
    if (!py::truthy(config.attr("debug"))) return;  // read per frame
    // Control characters go first: removed after masking, they could join a split token back whole.
    // The frame is shown whole, masked piece by piece.
    std::vector<nb::object> tokens = known_tokens(config, sent_tokens);
    console_io::write_out("[DEBUG][" + py::utf8(direction) + "] ");
    redact::mask_in_pieces(py::text(text::strip_control(frame_text(raw))), tokens,
                           [](std::string_view piece) { console_io::write_out(piece); });
    console_io::write_out("\n");
}

void AgentWsV3Client::debug_print_raw(nb::handle direction, nb::handle raw) const {
    print_frame_debug(config, sent_tokens_, direction, raw);
}

void AgentWsV3Client::debug_print_session_block() const {
    if (!py::truthy(config.attr("debug"))) return;
    std::string block = "[DEBUG][SESSION]\n";
    const std::pair<const char*, const char*> entries[] = {
        {"endpoint", "base_url"},
        {"user_id", "user_id"},
        {"session_id", "thread_id"},
        {"language", "user_language"},
        {"explicit_thread_id", "explicit_thread_id"},
    };
    for (const auto& [key, field] : entries) {
        // The session id may be one the service bound: service text, cleaned like a frame.
        block += std::string("  ") + key + ": " + text::strip_control(py::utf8(config.attr(field))) + "\n";
    }
    console_io::write_out(block);
}

}  // namespace cli::wire_link
