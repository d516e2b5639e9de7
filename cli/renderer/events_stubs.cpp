// Placeholder definitions of the event-handler members so the module builds before the
// event handlers land; each does the least that keeps the core's callers sound.
#include "cli/renderer/stream_renderer.hpp"

#include "cli/common/host_lock.hpp"

#include <algorithm>

namespace cli::renderer {

// Ignores every tool event: no pending tool is recorded and no line is printed.
void StreamRenderer::_render_tool_event(nb::dict, bool) {}

// Every commentary message is dropped without output.
void StreamRenderer::_render_streaming_commentary(nb::dict) {}

// The console width less two, held between 56 and 86; for example, 120 columns give 86 and 40 give
// 56.
std::int64_t StreamRenderer::_thinking_panel_width() {
    const auto width = nb::cast<std::int64_t>(console.attr("width"));
    return std::clamp<std::int64_t>(width - 2, 56, 86);
}

// Every duration reads "unknown", whatever its value.
nb::str StreamRenderer::_format_duration(nb::object) { return nb::str("unknown"); }

// The text comes back as given, neither folded nor shortened.
nb::str StreamRenderer::_single_row_thinking_text(nb::str text) { return text; }

void StreamRenderer::_render_thinking_commentary_line(nb::object, nb::object) {}

// Leaves _thinking_block_open unchanged, so it never becomes true through this call.
void StreamRenderer::_open_thinking_block() {}

void StreamRenderer::_write_thinking_delta(nb::str) {}

// Clears the flag and the buffer under the thinking lock without first checking that a block is
// open, so a repeated call does no harm.
void StreamRenderer::_close_thinking_block() {
    HostLockGuard hold(_thinking_lock);
    _thinking_block_open = false;
    _thinking_line_buf = nb::str("");
}

// Prints nothing, even when blocks are cached.
void StreamRenderer::render_thinking_history(nb::object) {}

nb::str StreamRenderer::_format_thinking_panel_body(nb::str text) { return text; }

// These message and ask handlers ignore their input and print nothing.
void StreamRenderer::_handle_mcp_message(nb::dict, bool) {}

void StreamRenderer::_handle_skill_message(nb::dict, bool) {}

void StreamRenderer::_handle_subagent_message(nb::dict, bool) {}

void StreamRenderer::_render_mcp_completed_line(nb::str, nb::str, nb::str) {}

void StreamRenderer::_render_ask_message_status(nb::dict) {}

void StreamRenderer::_render_ask_prompt(nb::dict) {}

void StreamRenderer::_render_ask_answers(nb::str, nb::dict) {}

// Puts fresh objects in both fields rather than clearing the old ones, so a holder of the old
// objects keeps their contents.
void StreamRenderer::begin_historical_replay() {
    _pending_historical_asks = nb::dict();
    _rendered_ask_answers = nb::set();
}

// Cleared in place: the pending asks are dropped without being shown.
void StreamRenderer::flush_pending_historical_asks() { _pending_historical_asks.clear(); }

void StreamRenderer::_record_historical_ask_state(nb::str, nb::list, nb::dict, nb::str,
                                                  nb::object, nb::object) {}

void StreamRenderer::_render_historical_ask_state(nb::dict) {}

void StreamRenderer::_render_historical_ask_prompt(nb::str, nb::list) {}

void StreamRenderer::_render_collection_plan(nb::dict) {}

// Returns the message as a dict with no normalisation applied.
nb::object StreamRenderer::_normalize_collection_plan_snapshot(nb::dict msg) {
    return nb::dict(msg);
}

void StreamRenderer::_render_collection_plan_snapshot(nb::dict) {}

// Returns None; no caller here draws it.
nb::object StreamRenderer::_build_collection_plan_renderable(nb::dict) { return nb::none(); }

void StreamRenderer::_update_collection_plan_live(nb::dict) {}

// The field is cleared before the stop, so a stop that throws still leaves no region recorded; the
// live status is not lifted around it.
void StreamRenderer::_stop_collection_plan_live() {
    nb::object live = _collection_plan_live;
    _collection_plan_live = nb::none();
    if (!live.is_none()) live.attr("stop")();
}

nb::object StreamRenderer::_coerce_step_index(nb::object) { return nb::none(); }

// The raw status comes back unchanged, and the other two arguments are ignored.
nb::object StreamRenderer::_resolve_collection_plan_status(nb::object, nb::str raw_status,
                                                           nb::object) {
    return raw_status;
}

// The status itself serves as its marker.
nb::object StreamRenderer::_collection_plan_marker(nb::str status) { return status; }

}  // namespace cli::renderer
