// The query configuration given with --config: a JSON object, or loose "key: value, ..." text that
// needs no JSON quoting; a key search through nested objects; the default "source".
#include "cli/common/env.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/recursion_guard.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

// The keys inject_default_thread_source checks, in this order. A truthy, non-blank value under any
// one of them leaves the payload without an added "source".
constexpr py::Literal kSourceLikeKeys[] = {"thread_source", "source", "client", "platform_name"};

// The hint for --config JSON that decodes to something other than an object.
constexpr const char* kNotAnObjectHint = "Pass a JSON object instead of an array, string, or number.";
// The hint for text that is neither JSON nor loose key/value pairs.
constexpr const char* kInvalidConfigHint =
    "Pass a valid JSON object, for example --config '{\"durudodu_account\":\"123\"}' or use a "
    "PowerShell-friendly object like --config \"{durudodu_account:123}\".";

// Returns the length in code points, not bytes. The handle must be a str object.
Py_ssize_t length(nb::handle text) { return PyUnicode_GET_LENGTH(text.ptr()); }

// Reads the code point at i with no bounds check, so callers keep 0 <= i < length(text).
Py_UCS4 char_at(nb::handle text, Py_ssize_t i) { return PyUnicode_READ_CHAR(text.ptr(), i); }

// Returns the code points [start, end), with end exclusive. On failure it raises the pending
// Python error.
nb::str slice(nb::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* part = PyUnicode_Substring(text.ptr(), start, end);
    if (!part) throw nb::python_error();
    return nb::steal<nb::str>(part);
}

// "true"/"false"/"null"/"none" (any case) become literals; anything else stays text.
nb::object loose_value(nb::str value) {
    // Only the lower-cased copy is compared. Text that matches no literal comes back unchanged, so
    // "TRUE" gives True while "Yes" stays "Yes".
    nb::str word = py::lower(value);
    if (word.equal(nb::str("true"))) return nb::bool_(true);
    if (word.equal(nb::str("false"))) return nb::bool_(false);
    if (word.equal(nb::str("null")) || word.equal(nb::str("none"))) return nb::none();
    return value;
}

}  // namespace

// Strips only when both ends are the same quote character. "'abc'" gives abc, "'abc\"" is kept as
// is, and a lone quote (length 1) is kept as is.
nb::str strip_wrapping_quotes(nb::str value) {
    nb::str text = nb::borrow<nb::str>(value);
    Py_ssize_t n = length(text);
    if (n >= 2) {
        Py_UCS4 first = char_at(text, 0);
        if (first == char_at(text, n - 1) && (first == '\'' || first == '"')) return slice(text, 1, n - 1);
    }
    return text;
}

// Splits on commas outside quotes. A quote opens only when none is open and closes only on the
// same character, so "a:'x,\"y',b:2" splits into "a:'x,\"y'" and "b:2". An unclosed quote keeps
// the rest of the text together.
nb::list split_top_level_pairs(nb::str text) {
    nb::list parts;
    Py_ssize_t n = length(text);
    Py_UCS4 open_quote = 0;
    Py_ssize_t start = 0;
    auto keep = [&](Py_ssize_t end) {
        nb::str part = py::strip(slice(text, start, end));
        // Drops blank parts, so "a:1,,b:2" yields two parts, not three.
        if (length(part) > 0) parts.append(part);
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = char_at(text, i);
        if (c == '\'' || c == '"') {
            if (open_quote == 0) {
                open_quote = c;
            } else if (open_quote == c) {
                open_quote = 0;
            }
        } else if (c == ',' && open_quote == 0) {
            keep(i);
            start = i + 1;
        }
    }
    // Keeps the text after the last comma, or the whole text when there is no comma.
    keep(n);
    return parts;
}

// Parses loose key/value text. "{durudodu_account:123}" gives {"durudodu_account": "123"}; the
// value stays text because only true, false, null and none become literals. Blank text gives None,
// and "{}" gives an empty dict.
nb::object parse_loose_config_payload(nb::handle raw_text) {
    nb::str text = py::strip(raw_text);
    if (length(text) == 0) return nb::none();
    Py_ssize_t n = length(text);
    if (char_at(text, 0) == '{' && char_at(text, n - 1) == '}') text = py::strip(slice(text, 1, n - 1));
    if (length(text) == 0) return nb::dict();
    // Text with neither separator is not loose config, so the caller reports it as invalid.
    if (!text_contains(text, ":") && !text_contains(text, "=")) return nb::none();
    nb::dict payload;
    for (nb::handle part : split_top_level_pairs(text)) {
        const char* separator = text_contains(part, ":") ? ":" : (text_contains(part, "=") ? "=" : nullptr);
        if (!separator) return nb::none();
        nb::object pieces = part.attr("split")(separator, 1);
        nb::str key = strip_wrapping_quotes(py::strip(pieces[0]));
        nb::str value = strip_wrapping_quotes(py::strip(pieces[1]));
        // One part with an empty key makes the whole text unparseable (None), not just that part.
        // A repeated key keeps its last value.
        if (length(key) == 0) return nb::none();
        payload[key] = loose_value(value);
    }
    return payload;
}

// Tries JSON first and falls back to loose parsing only when decoding fails. The JSON decode error
// is then the reported detail. Valid JSON that is not an object, such as "[1]" or "123", is
// rejected with kNotAnObjectHint and never tried as loose text.
nb::object parse_config_payload(nb::handle raw_config) {
    nb::object text = clean_optional_str(raw_config);
    if (text.is_none()) return nb::none();
    nb::object decoded;
    nb::object decode_error;
    try {
        decoded = json::loads(text);
    } catch (nb::python_error& e) {
        if (!e.matches(py::import("json").attr("JSONDecodeError"))) throw;
        decode_error = nb::borrow(e.value());
    }
    if (decode_error.is_valid()) {
        nb::object loose = parse_loose_config_payload(text);
        if (!loose.is_none()) return loose;
        raise_invocation_error("config", nb::str("Invalid --config JSON."), nb::str(kInvalidConfigHint),
                               py::str(decode_error), decode_error);
    }
    if (!py::is_dict(decoded))
        raise_invocation_error("config", nb::str("Invalid --config JSON."), nb::str(kNotAnObjectHint));
    return decoded;
}

// Searches depth-first. Each key is compared as str(key), so a key of 1 matches "1", and a key's
// own match comes before a search inside its value. A matching key whose value is None below the
// top level looks the same as no match, so the search goes on.
nb::object find_config_value(nb::handle payload, nb::handle target_key) {
    RecursionGuard guard(" while searching the query configuration");
    if (py::is_dict(payload)) {
        // The items are copied into a list before the walk.
        nb::list items = nb::list(payload.attr("items")());
        for (nb::handle item : items) {
            if (py::str(item[0]).equal(target_key)) return nb::borrow(item[1]);
            nb::object found = find_config_value(item[1], target_key);
            if (!found.is_none()) return found;
        }
        return nb::none();
    }
    if (py::is_list(payload)) {
        nb::list items = nb::list(payload);
        for (nb::handle item : items) {
            nb::object found = find_config_value(item, target_key);
            if (!found.is_none()) return found;
        }
    }
    return nb::none();
}

// None is replaced by a new dict. Any other non-dict is returned untouched. A dict without a
// source-like key is changed in place and the same object is returned.
nb::object inject_default_thread_source(nb::handle config_payload) {
    if (config_payload.is_none()) return inject_default_thread_source(nb::dict());
    if (!py::is_dict(config_payload)) return nb::borrow(config_payload);
    for (py::Literal key : kSourceLikeKeys) {
        nb::object value = py::get(config_payload, key);
        if (py::truthy(value) && !py::is_blank(value)) return nb::borrow(config_payload);
    }
    // HELM_DESK_SOURCE, when set and non-blank, overrides the built-in source. Otherwise the
    // OpenClaw source is used for OpenClaw Feishu configurations and the default source for all
    // others.
    nb::object source = clean_optional_str(env::get("HELM_DESK_SOURCE"));
    if (source.is_none()) {
        source =
            nb::str(config_indicates_openclaw_feishu(config_payload) ? kOpenclawThreadSource : kDefaultThreadSource);
    }
    config_payload["source"] = source;
    return nb::borrow(config_payload);
}

}  // namespace cli::helm_desk
