// The thinking history: every cached thinking block listed, or one shown in a panel.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/renderer/events/support.hpp"
#include "cli/renderer/render_output.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

namespace {

// "75.0" for a finite number of seconds; nothing for any other value.
std::string seconds_text(nb::handle thinking_time) {
    // Neither a number nor a bool, or a value to_float cannot read, gives an empty string; callers
    // take that empty result to mean the duration is unknown.
    if (!py::is_number(thinking_time) && !py::is_bool(thinking_time)) return "";
    const auto value = py::to_float(thinking_time);
    if (!value || !std::isfinite(*value)) return "";
    // 400 bytes leave room for "%.1f" of the largest finite double, which prints over 300 digits
    // before the point.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", *value);
    return buf;
}

nb::str entry_text(nb::handle entry) { return py::str_or(py::get(entry, "text")); }

// Strips both ends, turns each "\n" into a space and cuts anything over 70 characters to its first
// 67 plus "...". For example, a 100-character text becomes 67 + 3 = 70 characters.
nb::str list_preview(nb::handle text) {
    nb::str preview = nb::str(py::strip(text).attr("replace")("\n", " "));
    if (py::len(preview) <= 70) return preview;
    return py::text(py::utf8(preview[nb::slice(nb::none(), nb::int_(67), nb::none())]) + "...");
}

// The text's str form is tested with Python's str.startswith.
bool starts_with(nb::handle text, nb::handle prefix) { return py::truthy(nb::str(text).attr("startswith")(prefix)); }

}  // namespace

// Prints a note when nothing is cached. With None or an id whose text is empty, it lists every
// block. Otherwise it resolves the id exactly or by a unique prefix and shows that block in a
// magenta panel.
void StreamRenderer::render_thinking_history(nb::object message_id) {
    if (py::len(_completed_thinking) == 0) {
        text::print_markup(console, nb::str("[dim]no thinking blocks cached[/dim]"));
        return;
    }
    if (message_id.is_none() || py::len(py::str(message_id)) == 0) {
        text::print_markup(console, nb::str("[bold magenta]Thinking blocks[/bold magenta]"));
        // The dict keeps insertion order, so blocks list in the order they first completed; an id
        // completed again keeps its place and shows its newest entry.
        for (auto [id, entry] : _completed_thinking) {
            const std::string seconds = seconds_text(py::get(entry, "thinking_time"));
            // A finite 75 shows as "75.0s" here, not in the minutes form that _format_duration
            // gives.
            const std::string duration = seconds.empty() ? "unknown" : seconds + "s";
            // The id and preview go in through text(), so brackets or emoji codes in them print as
            // typed.
            print_renderable(console, RichLine()
                                          .markup("  ")
                                          .text(id)
                                          .markup(" (" + duration + ") ")
                                          .text(list_preview(entry_text(entry)))
                                          .get());
        }
        return;
    }

    nb::str wanted = py::str(message_id);
    nb::object chosen_id;
    if (_completed_thinking.contains(wanted)) {
        chosen_id = wanted;  // an exact id wins over a longer id it prefixes
    } else {
        // Collects every cached id that starts with the wanted text. For example, "ab" among "abc"
        // and "abd" lists both and stops, while among "abc" and "xyz" it picks "abc".
        std::vector<nb::object> matches;
        for (auto [id, entry] : _completed_thinking)
            if (starts_with(id, wanted)) matches.push_back(nb::borrow(id));
        if (matches.size() > 1) {
            print_renderable(console, RichLine()
                                          .markup("[yellow]multiple matches for prefix '[/yellow]")
                                          .text(wanted, "yellow")
                                          .markup("[yellow]'[/yellow]")
                                          .get());
            for (const auto& id : matches) print_renderable(console, RichLine().markup("  ").text(id).get());
            return;
        }
        if (matches.empty()) {
            print_renderable(console, RichLine().markup("[red]thinking block not found:[/red] ").text(wanted).get());
            return;
        }
        chosen_id = matches.front();
    }

    // chosen_id is a key here, from the exact test or from the prefix scan.
    nb::object entry = _completed_thinking[chosen_id];
    const std::string seconds = seconds_text(py::get(entry, "thinking_time"));
    // The id loses its control characters, and the title is built as a Text, so it is never read
    // as markup.
    const std::string id_text = py::utf8(text::strip_control(chosen_id));
    const std::string title = seconds.empty() ? "Thinking " + id_text : "Thinking (" + seconds + "s) " + id_text;
    nb::object text_cls = py::import("rich.text").attr("Text");
    // The body is the condensed single line from _format_thinking_panel_body, not the full
    // thinking text.
    nb::object body = text_cls(text::strip_control_in_prose(_format_thinking_panel_body(entry_text(entry))));
    print_renderable(console, panel_class()(body, nb::arg("title") = text_cls(py::text(title)),
                                            nb::arg("border_style") = "magenta",
                                            nb::arg("width") = _thinking_panel_width(), nb::arg("expand") = false));
}

// Folds all white space and, when the result is longer than the inner width, keeps its last width
// - 1 characters after "…". For example, a panel of 86 gives width 78, and a 100-character text is
// sliced from 100 - 78 + 1 = 23, keeping 77.
nb::str StreamRenderer::_format_thinking_panel_body(nb::str text) {
    // Eight columns narrower than the panel. Since the panel is at least 56 wide, this is at least
    // 48, so the floor of 24 does not bind.
    const std::int64_t width = std::max<std::int64_t>(_thinking_panel_width() - 8, 24);
    nb::str compact = nb::str(nb::str(" ").attr("join")(text.attr("split")()));
    const auto length = static_cast<std::int64_t>(py::len(compact));
    if (length > width)
        compact = py::text("…" + py::utf8(compact[nb::slice(nb::int_(length - width + 1), nb::none(), nb::none())]));
    return py::text("- thinking\n   " + py::utf8(compact));
}

}  // namespace cli::renderer
