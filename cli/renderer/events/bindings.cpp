// Python bindings of the StreamRenderer members of the event handlers.
#include <utility>

#include "cli/common/py.hpp"
#include "cli/renderer/events/plan_live.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

using namespace nb::literals;

// Each def gives the Python name, the member, a docstring and the argument names. nb::kw_only()
// makes every argument after it keyword-only, so Python callers must write historical=True by
// name.
void bind_stream_renderer_events(nb::class_<StreamRenderer>& cls) {
    // historical defaults to false and takes no None here, since it lacks .none(). The three
    // handlers bound through by_truth below do accept None.
    cls.def("_render_tool_event", &StreamRenderer::_render_tool_event, "Shows a tool call's start or completion.",
            "msg"_a, nb::kw_only(), "historical"_a = false);

    // Each .def returns the class, so one chained statement registers all the commentary and
    // thinking members.
    cls.def("_render_streaming_commentary", &StreamRenderer::_render_streaming_commentary,
            "Shows a commentary stream: its text once the stream completes.", "msg"_a)
        .def("_thinking_panel_width", &StreamRenderer::_thinking_panel_width,
             "The width of the thinking panel, in columns.")
        .def("_format_duration", &StreamRenderer::_format_duration, "A thinking time as shown, such as \"1.5s\".",
             "seconds"_a.none())
        .def("_single_row_thinking_text", &StreamRenderer::_single_row_thinking_text,
             "The thinking text folded into one row.", "text"_a)
        .def("_render_thinking_commentary_line", &StreamRenderer::_render_thinking_commentary_line,
             "Shows a finished thinking stream as one line with its time.", "text"_a.none(), "thinking_time"_a.none())
        .def("_open_thinking_block", &StreamRenderer::_open_thinking_block,
             "Opens the block that thinking deltas are written into.")
        .def("_write_thinking_delta", &StreamRenderer::_write_thinking_delta,
             "Writes one thinking delta into the open block.", "delta"_a)
        .def("_close_thinking_block", &StreamRenderer::_close_thinking_block, "Closes the open thinking block.");

    // message_id defaults to None, the call that shows the thinking kept for all messages.
    cls.def("render_thinking_history", &StreamRenderer::render_thinking_history,
            "Shows the thinking kept for one message, or for all.", "message_id"_a.none() = nb::none())
        .def("_format_thinking_panel_body", &StreamRenderer::_format_thinking_panel_body,
             "The thinking text as the panel shows it.", "text"_a);

    // `historical` is read as a truth value: 1, None or any other object counts as bool() says.
    using DelegatedHandler = void (StreamRenderer::*)(nb::dict, bool);
    // The outer lambda captures one member pointer and returns a callable that takes any object,
    // so the three handlers share a single wrapper. The message dict is moved into the member
    // call.
    auto by_truth = [](DelegatedHandler handler) {
        return [handler](StreamRenderer& r, nb::dict msg, nb::object historical) {
            (r.*handler)(std::move(msg), py::truthy(historical));
        };
    };
    // With .none() and a default of false, historical=None is accepted and py::truthy then reads
    // it as false.
    cls.def("_handle_mcp_message", by_truth(&StreamRenderer::_handle_mcp_message), "Shows an MCP tool call message.",
            "msg"_a, nb::kw_only(), "historical"_a.none() = false)
        .def("_handle_skill_message", by_truth(&StreamRenderer::_handle_skill_message), "Shows a skill call message.",
             "msg"_a, nb::kw_only(), "historical"_a.none() = false)
        .def("_handle_subagent_message", by_truth(&StreamRenderer::_handle_subagent_message),
             "Shows a sub-agent call message.", "msg"_a, nb::kw_only(), "historical"_a.none() = false)
        .def("_render_mcp_completed_line", &StreamRenderer::_render_mcp_completed_line,
             "Shows the line of a finished tool call with its status and content.", "tool_name"_a, "status"_a,
             "content"_a);

    // _render_ask_answers takes both arguments by keyword only, as in
    // _render_ask_answers(message_id=..., answers=...).
    cls.def("_render_ask_message_status", &StreamRenderer::_render_ask_message_status,
            "Shows the status of the agent's questions.", "msg"_a)
        .def("_render_ask_prompt", &StreamRenderer::_render_ask_prompt, "Shows the agent's questions.", "msg"_a)
        .def("_render_ask_answers", &StreamRenderer::_render_ask_answers,
             "Shows the answers given to the agent's questions.", nb::kw_only(), "message_id"_a, "answers"_a);

    // The history replay members. _record_historical_ask_state takes all six arguments by keyword,
    // and only answer and error may be None.
    cls.def("begin_historical_replay", &StreamRenderer::begin_historical_replay,
            "Starts showing a resumed session's history.")
        .def("flush_pending_historical_asks", &StreamRenderer::flush_pending_historical_asks,
             "Shows the questions held back during the history replay.")
        .def("_record_historical_ask_state", &StreamRenderer::_record_historical_ask_state,
             "Holds a question of the history with its answers until it is shown.", nb::kw_only(), "message_id"_a,
             "questions"_a, "answers"_a, "status"_a, "answer"_a.none(), "error"_a.none())
        .def("_render_historical_ask_state", &StreamRenderer::_render_historical_ask_state,
             "Shows a held question of the history.", "item"_a)
        .def("_render_historical_ask_prompt", &StreamRenderer::_render_historical_ask_prompt,
             "Shows a question of the history as it was asked.", nb::kw_only(), "message_id"_a, "questions"_a);

    // The collection plan members. _coerce_step_index and _resolve_collection_plan_status accept
    // None for their index arguments, and the resolver takes its arguments by keyword only.
    cls.def("_render_collection_plan", &StreamRenderer::_render_collection_plan, "Shows a collection plan message.",
            "msg"_a)
        .def("_normalize_collection_plan_snapshot", &StreamRenderer::_normalize_collection_plan_snapshot,
             "The plan a collection plan message describes, or None.", "msg"_a)
        .def("_render_collection_plan_snapshot", &StreamRenderer::_render_collection_plan_snapshot,
             "Shows a plan, live or printed as the profile says.", "snapshot"_a)
        .def("_build_collection_plan_renderable", &StreamRenderer::_build_collection_plan_renderable,
             "The plan as a rich renderable.", "snapshot"_a)
        .def("_update_collection_plan_live", &StreamRenderer::_update_collection_plan_live,
             "Updates the live plan region with a plan.", "snapshot"_a)
        .def("_stop_collection_plan_live", &StreamRenderer::_stop_collection_plan_live,
             "Takes the live plan region down.")
        .def("_coerce_step_index", &StreamRenderer::_coerce_step_index, "A step index as an int, or None.",
             "value"_a.none())
        .def("_resolve_collection_plan_status", &StreamRenderer::_resolve_collection_plan_status,
             "A plan step's status from its raw status and the current step.", nb::kw_only(), "step_index"_a.none(),
             "raw_status"_a, "current_step_number"_a.none())
        .def("_collection_plan_marker", &StreamRenderer::_collection_plan_marker,
             "The marker shown in front of a plan step with this status.", "status"_a);

    // Registered after the live status's own exit hook, so it runs first: a status stacked on a
    // plan region is taken off before the plan, and the status hook then finds nothing left but
    // its threads to wait out.
    py::import("atexit").attr("register")(nb::cpp_function(&stop_collection_plan_regions_at_exit));
}

}  // namespace cli::renderer
