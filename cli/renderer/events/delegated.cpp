// MCP tool calls, skill runs and sub-agent tasks: pending while they run, one line when done.
#include <string>

#include "cli/common/host_lock.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/renderer/events/support.hpp"
#include "cli/renderer/render_output.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

namespace {

// The three kinds share one start and finish flow in handle_delegated; the kind only picks the
// label key, the label wrapper and the preview shown on finish.
enum class Delegated { Mcp, Skill, Subagent };

// The label comes from the kind's own name field, or "unknown" when that is absent: a skill
// "search" gives "Skill(search)", a sub-agent type "coder" gives "Task(coder)", and an MCP tool
// shows its bare name.
nb::str delegated_label(Delegated kind, nb::dict msg) {
    const py::Literal name_key = kind == Delegated::Mcp     ? py::Literal("tool_name")
                                 : kind == Delegated::Skill ? py::Literal("skill")
                                                            : py::Literal("subagent_type");
    const std::string text = py::utf8(py::str_or(py::get(msg, name_key), "unknown"));
    switch (kind) {
        case Delegated::Skill: return py::text("Skill(" + text + ")");
        case Delegated::Subagent: return py::text("Task(" + text + ")");
        case Delegated::Mcp: break;
    }
    return py::text(text);
}

// No preview when result is None; a dict shows its truthy "output" as text, or else the whole dict
// as one JSON line; any other value is turned into a string.
nb::str mcp_result_preview(nb::dict msg) {
    nb::object result = py::get(msg, "result");
    if (result.is_none()) return nb::str("");
    if (py::is_dict(result)) {
        nb::object output = py::get(result, "output");
        return py::truthy(output) ? py::str(output) : json_line(result);
    }
    return py::str(result);
}

// Only an object carries "args"; any other metadata has nothing to preview.
nb::str skill_args_preview(nb::dict msg) {
    nb::object metadata = py::get(msg, "metadata");
    if (!py::is_dict(metadata)) return nb::str("");
    return py::str_or(py::get(metadata, "args"));
}

// Only a None result falls through to the description, so an empty result string still wins over
// it.
nb::str subagent_preview(nb::dict msg) {
    nb::object result = py::get(msg, "result");
    if (!result.is_none()) return py::str(result);
    return py::str_or(py::get(msg, "description"));
}

// A truthy error comes before every kind-specific preview, so a failed call shows its error text.
nb::str finish_preview(Delegated kind, nb::dict msg) {
    nb::object error = py::get(msg, "error");
    if (py::truthy(error)) return py::str(error);
    switch (kind) {
        case Delegated::Skill: return skill_args_preview(msg);
        case Delegated::Subagent: return subagent_preview(msg);
        case Delegated::Mcp: break;
    }
    return mcp_result_preview(msg);
}

// A status that is not a string never matches, so a missing or numeric status counts as neither a
// start nor a finish.
bool status_is(nb::handle status, const char* word) { return py::is_str(status) && py::utf8(status) == word; }

// Plain output skips all of this. A start records a pending entry keyed by message id under the
// thinking lock, a finish removes it and prints the done line, and any other status is ignored.
void handle_delegated(StreamRenderer& r, Delegated kind, nb::dict msg, bool historical) {
    if (r._plain_output) return;
    nb::str message_id = py::str_or(py::get(msg, wire::key::kMessageId));
    nb::str label = delegated_label(kind, msg);
    nb::object status = py::get(msg, wire::key::kStatus);

    // Only sub-agents also treat "running" as a start; for MCP calls and skills that status
    // matches neither branch and is ignored.
    const bool starts = status_is(status, wire::value::kStatusCalled) ||
                        (kind == Delegated::Subagent && status_is(status, wire::value::kStatusRunning));
    if (starts) {
        if (historical) return;  // a replayed start adds nothing
        // Every kind stores its label under "tool_name", and sweep_index starts at 0.
        nb::dict entry;
        entry["tool_name"] = label;
        entry["sweep_index"] = 0;
        HostLockGuard hold(r._thinking_lock);
        r._pending_mcp_tools[message_id] = entry;
        return;
    }
    // Only these three words finish a call; _render_mcp_completed_line shows "failed" and "error"
    // as failures and "completed" as success.
    const bool finishes = status_is(status, "completed") || status_is(status, "failed") || status_is(status, "error");
    if (!finishes) return;
    {
        HostLockGuard hold(r._thinking_lock);
        // drop_key does nothing for an id with no entry, such as a replayed finish whose start was
        // skipped as historical.
        drop_key(r._pending_mcp_tools, message_id);
    }
    // Status is a string here, since finishes needed a string match.
    r._render_mcp_completed_line(label, nb::borrow<nb::str>(status), finish_preview(kind, msg));
}

}  // namespace

void StreamRenderer::_handle_mcp_message(nb::dict msg, bool historical) {
    handle_delegated(*this, Delegated::Mcp, msg, historical);
}

void StreamRenderer::_handle_skill_message(nb::dict msg, bool historical) {
    handle_delegated(*this, Delegated::Skill, msg, historical);
}

void StreamRenderer::_handle_subagent_message(nb::dict msg, bool historical) {
    handle_delegated(*this, Delegated::Subagent, msg, historical);
}

// Glyph and name are printed in one colour, red with the failure glyph for "failed" or "error" and
// blue with the tool glyph otherwise; the preview row follows only when it has visible text once
// control characters are stripped.
void StreamRenderer::_render_mcp_completed_line(nb::str tool_name, nb::str status, nb::str content) {
    const std::string word = py::utf8(status);
    const bool failed = word == "failed" || word == "error";
    const char* color = failed ? "red" : "blue";
    nb::str glyph = failed ? _glyph(nb::str("✗"), nb::str("ERR")) : _glyph(nb::str("🔧"), nb::str("TOOL"));
    print_renderable(console, RichLine().text(py::text(py::utf8(glyph) + " "), color).text(tool_name, color).get());
    if (py::is_blank(text::strip_control(content))) return;
    print_renderable(console, dim_preview_row(*this, content));
}

}  // namespace cli::renderer
