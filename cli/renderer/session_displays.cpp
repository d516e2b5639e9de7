// Banner, invocation errors, session notices and echoed session-block stripping.
#include "cli/renderer/stream_renderer.hpp"

#include "cli/common/arg_checks.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/renderer/render_output.hpp"

namespace cli::renderer {

namespace {

// A model may echo the client's session header back; this finds such a block (title line naming
// the client, then its endpoint, user_id and thread_id lines, with a few lines of context).
constexpr const char* kSessionBlockPattern =
    "(?:^|\\n)(?:[^\\n]*Session[^\\n]*\\n)?(?:[^\\n]*\\n){0,3}[^\\n]*Orvelo Relay CLI[^\\n]*\\n"
    "[^\\n]*endpoint:[^\\n]*\\n[^\\n]*user_id:[^\\n]*\\n[^\\n]*thread_id:[^\\n]*(?:\\n[^\\n]*){0,3}";

// The host's re module keeps its own cache of parsed patterns, so module-level calls cost no reparse.
constexpr const char* kBlankRunPattern = "\\n{3,}";
// userToken=<value> inside an error text (typically a websocket URL).
constexpr const char* kUserTokenPattern = "(userToken=)([^&\\s'\"]+)";

nb::object re_sub(const char* pattern, nb::handle replacement, nb::handle text, bool ignore_case = false) {
    nb::handle re = py::import("re");
    nb::object flags = ignore_case ? nb::object(re.attr("IGNORECASE")) : nb::object(nb::int_(0));
    return re.attr("sub")(pattern, replacement, text, nb::arg("flags") = flags);
}

nb::str mask_user_tokens(nb::handle detail) {
    nb::object mask = nb::cpp_function(
        [](nb::object match) { return nb::str(match.attr("group")(1)) + text::mask_secret(match.attr("group")(2)); });
    return nb::str(re_sub(kUserTokenPattern, mask, detail));
}

// `needle in haystack` for two texts.
bool contains(nb::handle haystack, const char* needle) {
    const int found = PyUnicode_Contains(haystack.ptr(), nb::str(needle).ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

nb::object rich_attr(py::Literal module, const char* name) { return py::import(module).attr(name); }

nb::object styled_text(nb::handle text, const char* style = nullptr) {
    return text::plain_text(text::strip_control(text), style);
}

}  // namespace

void StreamRenderer::render_banner(nb::str endpoint, nb::object user_id, nb::str thread_id, nb::object language,
                                   nb::object hide_session_details) {
    // A missing user id (not yet resolved) shows as "-" instead of failing the banner.
    arg_checks::require_kind(user_id, arg_checks::Kind::Str, true, "render_banner", "user_id");
    const bool hide = py::truthy(hide_session_details);
    if (_plain_output) return;

    nb::str thread_label = py::str_or(thread_id, "(awaiting metadata)");
    nb::object language_label = py::is_nonempty_str(language) ? nb::object(language) : nb::object(nb::str("-"));

    nb::object table = rich_attr("rich.table", "Table").attr("grid")(nb::arg("padding") = nb::make_tuple(0, 1));
    table.attr("add_column")(nb::arg("style") = "bold cyan", nb::arg("no_wrap") = true);
    table.attr("add_column")();
    auto add_row = [&](const char* label, nb::handle value) {
        table.attr("add_row")(text::plain_text(nb::str(label)), styled_text(value));
    };
    add_row("language", language_label);
    add_row("thread", hide ? nb::object(nb::str("(hidden)")) : thread_label);
    if (!hide) {
        add_row("user", user_id.is_none() ? nb::object(nb::str("-")) : user_id);
        add_row("endpoint", endpoint);
    }
    add_row("commands", nb::str("/help  /new  /resume <thread_id>  /thread"));

    nb::object logo = rich_attr("rich.text", "Text")();
    logo.attr("append")("ORVELO\n", nb::arg("style") = "bold cyan");
    logo.attr("append")("Orvelo Console", nb::arg("style") = "dim");

    nb::object group = rich_attr("rich.console", "Group")(logo, table);
    nb::object panel = rich_attr("rich.panel", "Panel")(group, nb::arg("title") = "Orvelo",
                                                        nb::arg("border_style") = "cyan", nb::arg("expand") = false);
    print_renderable(console, panel);
}

void StreamRenderer::render_invocation_error(nb::str summary, nb::str hint, nb::object detail, nb::object debug) {
    const bool show_detail = py::truthy(debug) && py::is_nonempty_str(detail);
    // Error texts can quote a connection URL; its token is never shown in full.
    nb::str shown_detail = show_detail ? mask_user_tokens(detail) : nb::str("");
    if (_plain_output) {
        print_verbatim(console, _safe_text(text::strip_control(summary)));
        print_verbatim(console, _safe_text(text::strip_control(nb::str("Hint: ") + hint)));
        if (show_detail) print_verbatim(console, _safe_text(text::strip_control(nb::str("Detail: ") + shown_detail)));
        return;
    }
    print_line(console, StyledLine().text(summary, "bold red"));
    print_line(console, StyledLine().text(hint, "dim"));
    if (show_detail) print_line(console, StyledLine().text(nb::str("detail: ") + shown_detail, "dim"));
}

void StreamRenderer::render_session_notice(nb::str message, nb::object warning) {
    if (_plain_output) return;
    const char* color = py::truthy(warning) ? "yellow" : "cyan";
    print_line(console, StyledLine().text(nb::str("Session:"), color).text(nb::str(" ") + message));
}

nb::str StreamRenderer::_strip_session_block(nb::str text) const {
    if (!py::truthy(text)) return text;
    // The block match backtracks over every line, so it runs only on a text that names the client.
    // Each character the case-insensitive match takes for a letter of "Orvelo Relay CL" lower-cases
    // to exactly that letter, so the probe never misses a block ("I" is left out: the match also
    // takes "ı" and "İ" for it). Without a block, only a run of three line breaks needs collapsing.
    nb::object out = text;
    const bool may_hold_block = contains(py::lower(text), "orvelo relay cl");
    if (may_hold_block) out = re_sub(kSessionBlockPattern, nb::str("\n"), text, true);
    if (may_hold_block || contains(out, "\n\n\n")) out = re_sub(kBlankRunPattern, nb::str("\n\n"), out);
    return nb::str(out.attr("strip")());
}

}  // namespace cli::renderer
