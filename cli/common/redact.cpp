#include "cli/common/redact.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"

namespace cli::redact {

namespace {

bool maskable(nb::handle secret) { return py::is_str(secret) && py::len(secret) > 8; }

// `percent_encoded` (ASCII) with the hex digits of every escape lower-cased.
std::string lower_hex_escapes(std::string percent_encoded) {
    for (std::size_t i = 0; i + 2 < percent_encoded.size(); ++i) {
        if (percent_encoded[i] != '%') continue;
        for (std::size_t j = i + 1; j <= i + 2; ++j) {
            percent_encoded[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(percent_encoded[j])));
        }
    }
    return percent_encoded;
}

// The spellings of `secret` (a str longer than the mask shows), longest first, each once.
std::vector<nb::str> spellings(nb::handle secret) {
    std::vector<nb::str> found;
    auto add = [&](nb::handle spelling) {
        nb::str text = nb::borrow<nb::str>(spelling);
        for (const nb::str& known : found) {
            if (known.equal(text)) return;
        }
        found.push_back(text);
    };
    auto add_with_escaped_slash = [&](nb::handle spelling) {
        add(spelling);
        add(spelling.attr("replace")("/", "\\/"));
    };
    add(secret);
    nb::slice inside(nb::int_(1), nb::int_(-1), nb::none());
    add_with_escaped_slash(json::dumps(secret, json::Style::Default)[inside]);
    add_with_escaped_slash(json::dumps(secret, json::Style::Unicode)[inside]);
    nb::handle parse = py::import("urllib.parse");
    for (const char* quote : {"quote", "quote_plus"}) {
        for (const char* safe : {"", "/"}) {
            nb::object encoded = parse.attr(quote)(secret, nb::arg("safe") = safe);
            add_with_escaped_slash(encoded);
            add_with_escaped_slash(py::text(lower_hex_escapes(py::utf8(encoded))));
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const nb::str& a, const nb::str& b) { return py::len(a) > py::len(b); });
    return found;
}

}  // namespace

nb::str secret_in(nb::handle text, nb::handle secret) {
    nb::str whole = py::str(text);
    if (!maskable(secret)) return whole;
    nb::str masked = text::mask_secret(secret);
    for (const nb::str& spelling : spellings(secret))
        whole = nb::borrow<nb::str>(whole.attr("replace")(spelling, masked));
    return whole;
}

bool shows_secret(nb::handle text, nb::handle secret) {
    if (!maskable(secret) || !py::is_str(text)) return false;
    for (const nb::str& spelling : spellings(secret)) {
        if (py::truthy(text.attr("__contains__")(spelling))) return true;
    }
    return false;
}

}  // namespace cli::redact
