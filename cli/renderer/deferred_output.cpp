// Output held back to the end of a turn, and the slash-command help.
#include "cli/renderer/stream_renderer.hpp"

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/renderer/render_output.hpp"

#include <string>
#include <utility>

namespace cli::renderer {

namespace {

// Rows of the help listing in display order. Both layouts in render_help read this one array, so a
// command added here shows in the plain text and in the rich table alike.
constexpr std::pair<const char*, const char*> kHelpRows[] = {
    {"/help", "Show this help"},
    {"/thread", "Show current thread id"},
    {"/new", "Reconnect with a fresh session"},
    {"/resume <thread_id>", "Reconnect and resume a specific thread"},
    {"/attach <path>", "Queue local file for next query upload"},
    {"/attachments", "List queued local attachments"},
    {"/detach <index|all>", "Remove queued attachments"},
    {"/clear", "Clear terminal output"},
    {"/interrupt", "Send interrupt message"},
    {"/upgrade", "Upgrade CLI from configured wheel server"},
    {"/thinking", "List cached thinking blocks"},
    {"/thinking <message_id|prefix>", "Show one thinking block"},
    {"/exit or /quit", "Terminate and exit"},
};

// Column the plain layout pads each command to. For example "/help" has 5 characters, so it gets
// 23 spaces and then one more before its description. A command of 28 or more characters gets only
// that single space.
constexpr std::size_t kHelpCommandWidth = 28;

}  // namespace

void StreamRenderer::flush_deferred_output() {
    // Answers are held only in plain output under the IM profile. When nothing is held and neither
    // plan mode is on, the method returns before touching any state.
    const bool holds_answers = _plain_output && _is_im_profile();
    if (!holds_answers && !_defer_collection_plan && !_sticky_collection_plan_live) return;

    // The held answer prints with control characters stripped from its prose. The slot is then
    // reset to None, so a second flush prints nothing.
    if (py::is_nonempty_str(_deferred_im_agent_message))
        print_verbatim(console, _safe_text(text::strip_control_in_prose(_deferred_im_agent_message)));
    _deferred_im_agent_message = nb::none();

    // The questions are taken and their slot is emptied before either branch below, so the next
    // turn starts with an empty list whichever way this returns.
    nb::list questions = _deferred_im_recommended_questions;
    _deferred_im_recommended_questions = nb::list();
    // Plain output prints neither questions nor plan: the held ones are dropped here unshown.
    if (_plain_output) {
        _deferred_collection_plan = nb::none();
        return;
    }
    if (py::truthy(questions)) {
        print_verbatim(console, _safe_text(nb::str("Recommended questions")));
        std::size_t number = 0;
        // Numbering starts at 1, so two questions print as "  1. ..." and "  2. ...".
        for (nb::handle item : questions) {
            nb::str line = nb::str("  {}. {}").format(++number, py::str(item));
            print_verbatim(console, _safe_text(text::strip_control(line)));
        }
    }
    if (!_deferred_collection_plan.is_none())
        _render_collection_plan_snapshot(nb::cast<nb::dict>(_deferred_collection_plan));
    _deferred_collection_plan = nb::none();
}

void StreamRenderer::render_help() {
    // Without colour or Unicode, a padded text layout replaces the rich table.
    if (console_no_color(console) || !_console_supports_unicode()) {
        print_verbatim(console, nb::str("Commands"));
        for (const auto& [command, description] : kHelpRows) {
            std::string line = "  ";
            line += command;
            // Width is counted as the length of the Python str, not the UTF-8 bytes of the
            // std::string, so a non-ASCII command still pads to the column.
            const std::size_t chars = py::len(nb::str(command));
            if (chars < kHelpCommandWidth) line.append(kHelpCommandWidth - chars, ' ');
            line += ' ';
            line += description;
            print_verbatim(console, py::text(line));
        }
        return;
    }
    nb::object table =
        py::import("rich.table").attr("Table")(nb::arg("title") = "Commands", nb::arg("header_style") = "bold magenta");
    table.attr("add_column")("Command", nb::arg("style") = "cyan");
    table.attr("add_column")("Description");
    nb::object text_cls = py::import("rich.text").attr("Text");
    for (const auto& [command, description] : kHelpRows)
        table.attr("add_row")(text_cls(command), text_cls(description));
    print_renderable(console, table);
}

}  // namespace cli::renderer
