// Python bindings of the StreamRenderer members of the event handlers.
#include <utility>

#include "cli/common/py.hpp"
#include "cli/renderer/events/plan_live.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

using namespace nb::literals;

void bind_stream_renderer_events(nb::class_<StreamRenderer>& cls) {
    cls.def("_render_tool_event", &StreamRenderer::_render_tool_event, "msg"_a, nb::kw_only(),
            "historical"_a = false);

    cls.def("_render_streaming_commentary", &StreamRenderer::_render_streaming_commentary, "msg"_a)
        .def("_thinking_panel_width", &StreamRenderer::_thinking_panel_width)
        .def("_format_duration", &StreamRenderer::_format_duration, "seconds"_a.none())
        .def("_single_row_thinking_text", &StreamRenderer::_single_row_thinking_text, "text"_a)
        .def("_render_thinking_commentary_line",
             &StreamRenderer::_render_thinking_commentary_line, "text"_a.none(),
             "thinking_time"_a.none())
        .def("_open_thinking_block", &StreamRenderer::_open_thinking_block)
        .def("_write_thinking_delta", &StreamRenderer::_write_thinking_delta, "delta"_a)
        .def("_close_thinking_block", &StreamRenderer::_close_thinking_block);

    cls.def("render_thinking_history", &StreamRenderer::render_thinking_history,
            "message_id"_a.none() = nb::none())
        .def("_format_thinking_panel_body", &StreamRenderer::_format_thinking_panel_body, "text"_a);

    // `historical` is read as a truth value: 1, None or any other object counts as bool() says.
    using DelegatedHandler = void (StreamRenderer::*)(nb::dict, bool);
    auto by_truth = [](DelegatedHandler handler) {
        return [handler](StreamRenderer& r, nb::dict msg, nb::object historical) {
            (r.*handler)(std::move(msg), py::truthy(historical));
        };
    };
    cls.def("_handle_mcp_message", by_truth(&StreamRenderer::_handle_mcp_message), "msg"_a,
            nb::kw_only(), "historical"_a.none() = false)
        .def("_handle_skill_message", by_truth(&StreamRenderer::_handle_skill_message), "msg"_a,
             nb::kw_only(), "historical"_a.none() = false)
        .def("_handle_subagent_message", by_truth(&StreamRenderer::_handle_subagent_message),
             "msg"_a, nb::kw_only(), "historical"_a.none() = false)
        .def("_render_mcp_completed_line", &StreamRenderer::_render_mcp_completed_line,
             "tool_name"_a, "status"_a, "content"_a);

    cls.def("_render_ask_message_status", &StreamRenderer::_render_ask_message_status, "msg"_a)
        .def("_render_ask_prompt", &StreamRenderer::_render_ask_prompt, "msg"_a)
        .def("_render_ask_answers", &StreamRenderer::_render_ask_answers, nb::kw_only(),
             "message_id"_a, "answers"_a);

    cls.def("begin_historical_replay", &StreamRenderer::begin_historical_replay)
        .def("flush_pending_historical_asks", &StreamRenderer::flush_pending_historical_asks)
        .def("_record_historical_ask_state", &StreamRenderer::_record_historical_ask_state,
             nb::kw_only(), "message_id"_a, "questions"_a, "answers"_a, "status"_a,
             "answer"_a.none(), "error"_a.none())
        .def("_render_historical_ask_state", &StreamRenderer::_render_historical_ask_state,
             "item"_a)
        .def("_render_historical_ask_prompt", &StreamRenderer::_render_historical_ask_prompt,
             nb::kw_only(), "message_id"_a, "questions"_a);

    cls.def("_render_collection_plan", &StreamRenderer::_render_collection_plan, "msg"_a)
        .def("_normalize_collection_plan_snapshot",
             &StreamRenderer::_normalize_collection_plan_snapshot, "msg"_a)
        .def("_render_collection_plan_snapshot",
             &StreamRenderer::_render_collection_plan_snapshot, "snapshot"_a)
        .def("_build_collection_plan_renderable",
             &StreamRenderer::_build_collection_plan_renderable, "snapshot"_a)
        .def("_update_collection_plan_live", &StreamRenderer::_update_collection_plan_live,
             "snapshot"_a)
        .def("_stop_collection_plan_live", &StreamRenderer::_stop_collection_plan_live)
        .def("_coerce_step_index", &StreamRenderer::_coerce_step_index, "value"_a.none())
        .def("_resolve_collection_plan_status", &StreamRenderer::_resolve_collection_plan_status,
             nb::kw_only(), "step_index"_a.none(), "raw_status"_a,
             "current_step_number"_a.none())
        .def("_collection_plan_marker", &StreamRenderer::_collection_plan_marker, "status"_a);

    // Registered after the live status's own exit hook, so it runs first: a status stacked on a
    // plan region is taken off before the plan, and the status hook then finds nothing left but
    // its threads to wait out.
    py::import("atexit").attr("register")(nb::cpp_function(&stop_collection_plan_regions_at_exit));
}

}  // namespace cli::renderer
