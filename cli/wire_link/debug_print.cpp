// Debug output of frames and of each new connection. Tokens never appear in full: every known
// token, in its plain and JSON-escaped spellings, is replaced by its masked form in one pass,
// longest spelling first, so a token that contains another is never half-masked.
#include "cli/wire_link/client.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cli/common/console_io.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"

namespace cli::wire_link {

namespace {

using Spelling = std::pair<std::string, std::string>;  // spelling in a frame, its masked form

void add_spellings(std::vector<Spelling>& out, nb::handle token) {
    if (!py::is_str(token) || !py::truthy(token)) return;
    std::string masked = py::utf8(text::mask_secret(token));
    out.emplace_back(py::utf8(token), masked);
    for (json::Style style : {json::Style::Unicode, json::Style::Default}) {
        std::string quoted = py::utf8(json::dumps(token, style));
        out.emplace_back(quoted.substr(1, quoted.size() - 2), masked);
    }
}

std::vector<Spelling> known_spellings(nb::handle config, nb::handle sent_tokens) {
    std::vector<Spelling> out;
    add_spellings(out, config.attr("user_token"));
    for (nb::handle token : sent_tokens) add_spellings(out, token);
    std::stable_sort(out.begin(), out.end(),
                     [](const Spelling& a, const Spelling& b) { return a.first.size() > b.first.size(); });
    return out;
}

std::string mask_tokens(const std::string& text, const std::vector<Spelling>& spellings) {
    if (spellings.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const Spelling* hit = nullptr;
        for (const Spelling& s : spellings) {
            if (!s.first.empty() && text.compare(i, s.first.size(), s.first) == 0) {
                hit = &s;
                break;
            }
        }
        if (hit) {
            out += hit->second;
            i += hit->first.size();
        } else {
            out += text[i++];
        }
    }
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
    std::string body = mask_tokens(text::strip_control(frame_text(raw)), known_spellings(config, sent_tokens));
    console_io::print_line("[DEBUG][" + py::utf8(direction) + "] " + body);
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
