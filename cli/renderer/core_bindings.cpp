// Python bindings of the renderer module level and of the core StreamRenderer members.
#include "cli/renderer/stream_renderer.hpp"

#include "cli/common/py.hpp"
#include "cli/renderer/events/plan_live.hpp"
#include "cli/renderer/module_level.hpp"
#include "cli/renderer/text_chunks_map.hpp"

namespace cli::renderer {

using namespace nb::literals;

// Module-level set-up comes first: init_module_level runs before anything else is added to the
// module.
void bind_renderer_module(nb::module_& m) {
    init_module_level(m);
    // TextChunksMap must be a bound type, or the _stream_buffers getter below could not hand one
    // back to Python.
    bind_text_chunks_map(m);
    // raw_type is declared .none(), so a message's missing type can be passed straight through
    // without a check in Python.
    m.def("_normalize_message_type", &normalize_message_type,
          "A message's \"type\" value as text, aliases folded; \"unknown\" when missing.", "raw_type"_a.none());
    // However the process ends, no spinner or hidden cursor is left behind on the terminal.
    py::import("atexit").attr("register")(nb::cpp_function(&stop_running_live_status));
    // The same take-down, in the order the exit hooks run, for a process about to end without
    // running them (a terminating signal).
    m.def(
        "_stop_live_regions",
        [] {
            // Plan regions come down first and the spinner second. Swapping these two calls would
            // make the signal path take things down in a different order than the exit path does.
            stop_collection_plan_regions_at_exit();
            stop_running_live_status();
        },
        "Takes every live region and spinner off the terminal, as the exit hooks do.");
}

// Binds the constructor, the member fields and the core methods onto the class object it is given,
// so further StreamRenderer bindings can be added to that same class.
void bind_stream_renderer_core(nb::class_<StreamRenderer>& cls) {
    // Only console can be given by position; the six flags and the profile are keyword-only and
    // all accept None. For example, StreamRenderer(None, render_profile="im") keeps plain_output
    // False, live status True and the three other flags False.
    cls.def(nb::init<nb::object, nb::object, nb::object, nb::object, nb::object, nb::object, nb::object>(),
            "A renderer writing to `console` (a new rich Console when None) in the given output profile.",
            "console"_a.none() = nb::none(), nb::kw_only(), "plain_output"_a.none() = false,
            "render_profile"_a.none() = nb::str("terminal"), "live_status_enabled"_a.none() = true,
            "defer_collection_plan"_a.none() = false, "sticky_collection_plan_live"_a.none() = false,
            "collapse_thinking"_a.none() = false);

    // Each def_rw exposes a member for reading and writing under the same name, so Python code can
    // set renderer state directly. The _stream_buffers getter wraps _stream_pieces and copies
    // nothing, and its setter also accepts None. The _thinking_line_buf getter joins the stored
    // pieces into one str on every read. Its setter splits the text back into pieces, so assigning
    // a value just read leaves the text unchanged.
    cls.def_rw("console", &StreamRenderer::console)
        .def_rw("_plain_output", &StreamRenderer::_plain_output)
        .def_rw("_render_profile", &StreamRenderer::_render_profile)
        .def_rw("_live_status_enabled", &StreamRenderer::_live_status_enabled)
        .def_rw("_defer_collection_plan", &StreamRenderer::_defer_collection_plan)
        .def_rw("_sticky_collection_plan_live", &StreamRenderer::_sticky_collection_plan_live)
        .def_rw("_collapse_thinking", &StreamRenderer::_collapse_thinking)
        // A live view of the stream texts (text_chunks_map.hpp); assigning replaces the texts.
        .def_prop_rw(
            "_stream_buffers", [](StreamRenderer& r) { return TextChunksMap(r._stream_pieces); },
            [](StreamRenderer& r, nb::handle texts) { TextChunksMap(r._stream_pieces).replace(texts); },
            nb::arg("texts").none())
        .def_rw("_stream_started", &StreamRenderer::_stream_started)
        .def_rw("_open_stream_ids", &StreamRenderer::_open_stream_ids)
        .def_rw("_active_stream_id", &StreamRenderer::_active_stream_id)
        .def_rw("_thinking_block_open", &StreamRenderer::_thinking_block_open)
        .def_prop_rw(
            "_thinking_line_buf", [](StreamRenderer& r) { return text_chunks::join(r._thinking_line_pieces); },
            [](StreamRenderer& r, nb::str text) { r._thinking_line_pieces = text_chunks::make(text); })
        .def_rw("_completed_thinking", &StreamRenderer::_completed_thinking)
        .def_rw("_thinking_status", &StreamRenderer::_thinking_status)
        .def_rw("_thinking_lock", &StreamRenderer::_thinking_lock)
        .def_rw("_thinking_stop_event", &StreamRenderer::_thinking_stop_event)
        .def_rw("_thinking_animation_thread", &StreamRenderer::_thinking_animation_thread)
        .def_rw("_thinking_plain_text", &StreamRenderer::_thinking_plain_text)
        .def_rw("_thinking_sweep_index", &StreamRenderer::_thinking_sweep_index)
        .def_rw("_thinking_sweep_width", &StreamRenderer::_thinking_sweep_width)
        .def_rw("_agent_thinking_active", &StreamRenderer::_agent_thinking_active)
        .def_rw("_static_thinking_notice_visible", &StreamRenderer::_static_thinking_notice_visible)
        .def_rw("_pending_mcp_tools", &StreamRenderer::_pending_mcp_tools)
        .def_rw("_deferred_im_agent_message", &StreamRenderer::_deferred_im_agent_message)
        .def_rw("_deferred_im_recommended_questions", &StreamRenderer::_deferred_im_recommended_questions)
        .def_rw("_deferred_collection_plan", &StreamRenderer::_deferred_collection_plan)
        .def_rw("_collection_plan_live", &StreamRenderer::_collection_plan_live)
        .def_rw("_rendered_ask_answers", &StreamRenderer::_rendered_ask_answers)
        .def_rw("_pending_historical_asks", &StreamRenderer::_pending_historical_asks)
        .def_rw("_artifact_thread_hint", &StreamRenderer::_artifact_thread_hint)
        .def_rw("_loading_messages", &StreamRenderer::_loading_messages)
        .def_rw("_loading_message", &StreamRenderer::_loading_message)
        .def_rw("_loading_next_switch_at", &StreamRenderer::_loading_next_switch_at);

    // These are bound by member pointer, so Python calls reach the C++ methods directly; the names
    // given after each docstring are the Python keyword names.
    cls.def("_glyph", &StreamRenderer::_glyph, "`rich_text` on a console that shows Unicode, else `plain_text`.",
            "rich_text"_a, "plain_text"_a)
        .def("_is_im_profile", &StreamRenderer::_is_im_profile, "True for the instant-messaging output profile.")
        .def("_safe_text", &StreamRenderer::_safe_text, "The text as the console's encoding can show it.", "text"_a)
        .def("_console_supports_unicode", &StreamRenderer::_console_supports_unicode,
             "True when the console's encoding can show Unicode.")
        .def("set_artifact_thread_hint", &StreamRenderer::set_artifact_thread_hint,
             "Sets the thread whose folder generated files go to.", "thread_id"_a.none())
        .def("reset_turn_state", &StreamRenderer::reset_turn_state,
             "Forgets what the last turn left open, before a new turn.");

    // The thinking-status group: enabled accepts None, and none of the other methods here take
    // arguments beyond the renderer itself.
    cls.def("set_live_status_enabled", &StreamRenderer::set_live_status_enabled,
            "Turns the live thinking status on or off, stopping a running one.", "enabled"_a.none())
        .def("_ensure_thinking_status", &StreamRenderer::_ensure_thinking_status,
             "Starts the live thinking status when it is enabled and not running.")
        .def("_stop_thinking_status", &StreamRenderer::_stop_thinking_status,
             "Stops the live thinking status and takes it off the terminal.")
        .def("_format_thinking_status_text", &StreamRenderer::_format_thinking_status_text,
             "The thinking status line as it is shown now.")
        .def("_start_thinking_animation_loop", &StreamRenderer::_start_thinking_animation_loop,
             "Starts the thread that animates the thinking status.");

    // Neither method takes arguments; flush_deferred_output is the one that prints what the output
    // profile held back during the turn.
    cls.def("flush_deferred_output", &StreamRenderer::flush_deferred_output,
            "Prints what the output profile held back until the end of the turn.")
        .def("render_help", &StreamRenderer::render_help, "Prints the shell's help.");

    // Every render_banner argument after self is keyword-only. user_id is required but may be
    // None, while language and hide_session_details have defaults. render_invocation_error
    // likewise needs summary and hint by keyword.
    cls.def("render_banner", &StreamRenderer::render_banner,
            "Prints the session banner: endpoint, user, thread and language.", nb::kw_only(), "endpoint"_a,
            "user_id"_a.none(), "thread_id"_a, "language"_a.none() = nb::none(),
            "hide_session_details"_a.none() = false)
        .def("render_invocation_error", &StreamRenderer::render_invocation_error,
             "Prints a start-up or connect failure: summary, hint and, with debug, the detail.", nb::kw_only(),
             "summary"_a, "hint"_a, "detail"_a.none() = nb::none(), "debug"_a.none() = false)
        .def("render_session_notice", &StreamRenderer::render_session_notice,
             "Prints a session notice, as a warning when asked.", "message"_a, nb::kw_only(),
             "warning"_a.none() = false)
        .def("_strip_session_block", &StreamRenderer::_strip_session_block,
             "The text without the session block the service puts in front of it.", "text"_a);

    // msg is positional and historical is keyword-only. Unlike the flags bound above, historical
    // is not declared .none(), so None is refused for it.
    cls.def("render_message", &StreamRenderer::render_message,
            "Shows one agent message; returns an AskPromptRequest when it asks the user, else None.", "msg"_a,
            nb::kw_only(), "historical"_a = false)
        .def("_should_start_live_status", &StreamRenderer::_should_start_live_status,
             "True when the message starts the live thinking status.", "msg_type"_a, "msg"_a)
        .def("_should_flush_historical_asks_before", &StreamRenderer::_should_flush_historical_asks_before,
             "True when the held historical questions are shown before this message.", "msg_type"_a, "msg"_a);

    // msg is the only argument, given by position.
    cls.def("_render_file_monitor", &StreamRenderer::_render_file_monitor,
            "Writes the files a file_monitor message carries and announces each.", "msg"_a);
}

}  // namespace cli::renderer
