// StreamRenderer: turns the agent's message stream into terminal output.
//
// One class, split over concern files. Every field and method keeps the Python-visible name
// (leading underscore included) so bindings, tests and callers all speak the same names.
//
// Which file defines what:
//   core: the message entry point, the live status, session displays and deferred output
//     renderer_state.cpp     constructor, destructor, _glyph, _is_im_profile, _safe_text,
//                            _console_supports_unicode, set_artifact_thread_hint, reset_turn_state
//     live_status.cpp        set_live_status_enabled, _ensure_thinking_status, _stop_thinking_status,
//                            _format_thinking_status_text, _start_thinking_animation_loop, the
//                            animation thread body and the at-exit stop of every running status
//     deferred_output.cpp    flush_deferred_output, render_help
//     session_displays.cpp   render_banner, render_invocation_error, render_session_notice,
//                            _strip_session_block
//     dispatch.cpp           render_message, _should_start_live_status,
//                            _should_flush_historical_asks_before, _normalize_message_type
//     file_monitor.cpp       _render_file_monitor
//     core_bindings.cpp      Python bindings of the core members
//     text_chunks_map.cpp    the live view Python sees as `_stream_buffers`
//   events/: the handlers of the individual kinds of agent message
//     tools.cpp              _render_tool_event
//     thinking.cpp           _render_streaming_commentary, _thinking_panel_width, _format_duration,
//                            _single_row_thinking_text, _render_thinking_commentary_line,
//                            _open_thinking_block, _write_thinking_delta, _close_thinking_block
//     thinking_history.cpp   render_thinking_history, _format_thinking_panel_body
//     delegated.cpp          _handle_mcp_message, _handle_skill_message, _handle_subagent_message,
//                            _render_mcp_completed_line (MCP, skill and sub-agent calls)
//     asks.cpp               _render_ask_message_status, _render_ask_prompt, _render_ask_answers
//     replayed_asks.cpp      begin_historical_replay, flush_pending_historical_asks,
//                            _record_historical_ask_state, _render_historical_ask_state,
//                            _render_historical_ask_prompt
//     plan.cpp               _render_collection_plan, _normalize_collection_plan_snapshot,
//                            _render_collection_plan_snapshot, _build_collection_plan_renderable,
//                            _coerce_step_index, _resolve_collection_plan_status,
//                            _collection_plan_marker
//     plan_live.cpp          _update_collection_plan_live, _stop_collection_plan_live
//     support.cpp            building blocks the handlers share
//     bindings.cpp           bind_stream_renderer_events: Python bindings of the events members
//
// Threads: everything runs on the event-loop thread except the animation thread
// "agent-thinking-sweep" (live_status.cpp). Both hold the GIL while they touch fields; the fields
// the tick reads are additionally written only under `_thinking_lock` (a host threading.Lock, taken
// with cli/common/host_lock.hpp). Never take that lock while already holding it.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "cli/renderer/text_chunks.hpp"

namespace cli::renderer {

namespace nb = nanobind;

class StreamRenderer {
public:
    // Arguments arrive as host objects; flags are taken by truth, render_profile must be a str.
    StreamRenderer(nb::object console, nb::object plain_output, nb::object render_profile,
                   nb::object live_status_enabled, nb::object defer_collection_plan,
                   nb::object sticky_collection_plan_live, nb::object collapse_thinking);
    ~StreamRenderer();
    StreamRenderer(const StreamRenderer&) = delete;
    StreamRenderer& operator=(const StreamRenderer&) = delete;

    // ---- fields, in construction order (all Python-visible under these names) ----
    nb::object console;                         // rich Console: where every line goes
    bool _plain_output = false;                 // plain lines, no styling or live regions
    nb::object _render_profile;                 // str: "terminal" or "im"
    bool _live_status_enabled = true;           // the animated status line may be shown
    bool _defer_collection_plan = false;        // hold collection plans until the turn ends
    bool _sticky_collection_plan_live = false;  // plan shown in a live region following snapshots
    bool _collapse_thinking = false;            // accepted and kept; nothing reads it
    nb::dict _stream_pieces;                    // message id -> text_chunks of an open commentary
                                                // stream; Python sees `_stream_buffers`, a live
                                                // id -> str view (text_chunks_map.hpp)
    nb::set _stream_started;                    // streams whose first delta arrived
    nb::set _open_stream_ids;                   // streams between start and complete
    nb::object _active_stream_id;               // str or None
    bool _unnamed_inline_text_open = false;     // a delta without message id left its line open
    bool _thinking_block_open = false;          // [lock] a thinking block is open
    nb::list _thinking_line_pieces;             // [lock] text_chunks of the open thinking block;
                                                // Python sees `_thinking_line_buf` (str)
    nb::dict _completed_thinking;               // message id -> {"text", "thinking_time"}
    nb::object _thinking_status;                // [lock] rich Status or None
    nb::object _thinking_lock;                  // threading.Lock (non-reentrant)
    nb::object _thinking_stop_event;            // [lock] threading.Event or None
    nb::object _thinking_animation_thread;      // [lock] threading.Thread or None
    nb::object _thinking_plain_text;            // [lock] str, "thinking..." at start
    std::int64_t _thinking_sweep_index = 0;     // [lock] highlight position on the thinking line
    std::int64_t _thinking_sweep_width = 4;     // highlight width in characters
    bool _agent_thinking_active = false;        // [lock] an agent thinking phase is under way
    bool _static_thinking_notice_visible = false;
    nb::dict _pending_mcp_tools;                  // [lock] key -> {"tool_name", "sweep_index"}
    nb::object _deferred_im_agent_message;        // str or None: answer held for the turn's end
    nb::list _deferred_im_recommended_questions;  // held recommended questions (rich flush only)
    nb::object _deferred_collection_plan;         // plan snapshot or None
    nb::object _collection_plan_live;             // rich Live or None
    nb::set _rendered_ask_answers;                // (message id, answer fingerprint) pairs shown
    nb::dict _pending_historical_asks;            // ask key -> ask state held during a replay
    nb::object _artifact_thread_hint;             // str or None
    nb::list _loading_messages;                   // the five loading texts
    nb::object _loading_message;                  // [lock] str on show now
    double _loading_next_switch_at = 0.0;         // [lock] monotonic seconds of the next switch

    // Every host-object field above, for the garbage collector (cli/common/collected.hpp).
    template <typename Visit>
    void visit_host_fields(Visit&& visit) {
        visit(console), visit(_render_profile), visit(_stream_pieces), visit(_stream_started);
        visit(_open_stream_ids), visit(_active_stream_id), visit(_thinking_line_pieces);
        visit(_completed_thinking), visit(_thinking_status), visit(_thinking_lock), visit(_thinking_stop_event);
        visit(_thinking_animation_thread), visit(_thinking_plain_text), visit(_pending_mcp_tools);
        visit(_deferred_im_agent_message), visit(_deferred_im_recommended_questions);
        visit(_deferred_collection_plan), visit(_collection_plan_live), visit(_rendered_ask_answers);
        visit(_pending_historical_asks), visit(_artifact_thread_hint), visit(_loading_messages);
        visit(_loading_message);
    }
    // A renderer the collector takes has its live regions taken off the terminal first.
    void before_collected();

    // ---- core: output profiles (renderer_state.cpp) ----
    nb::str _glyph(nb::str rich_text, nb::str plain_text) const;
    bool _is_im_profile() const;
    nb::str _safe_text(nb::str text) const;
    bool _console_supports_unicode() const;
    void set_artifact_thread_hint(nb::object thread_id);
    void reset_turn_state();

    // ---- core: live status (live_status.cpp) ----
    void set_live_status_enabled(nb::object enabled);
    void _ensure_thinking_status();
    void _stop_thinking_status();
    nb::object _format_thinking_status_text();  // caller holds _thinking_lock
    void _start_thinking_animation_loop();      // called by _ensure_thinking_status only

    // ---- core: deferred output and help (deferred_output.cpp) ----
    void flush_deferred_output();
    void render_help();

    // ---- core: banner, errors, notices (session_displays.cpp) ----
    void render_banner(nb::str endpoint, nb::object user_id, nb::str thread_id, nb::object language,
                       nb::object hide_session_details);
    void render_invocation_error(nb::str summary, nb::str hint, nb::object detail, nb::object debug);
    void render_session_notice(nb::str message, nb::object warning);
    nb::str _strip_session_block(nb::str text) const;

    // ---- core: dispatch (dispatch.cpp) ----
    nb::object render_message(nb::dict msg, bool historical);  // AskPromptRequest or None
    bool _should_start_live_status(nb::str msg_type, nb::dict msg) const;
    bool _should_flush_historical_asks_before(nb::str msg_type, nb::dict msg) const;

    // ---- core: file monitor (file_monitor.cpp) ----
    void _render_file_monitor(nb::dict msg);

    // ---- events: generic tool events ----
    void _render_tool_event(nb::dict msg, bool historical);

    // ---- events: thinking stream and blocks ----
    void _render_streaming_commentary(nb::dict msg);
    std::int64_t _thinking_panel_width();
    nb::str _format_duration(nb::object seconds);
    nb::str _single_row_thinking_text(nb::str text);
    void _render_thinking_commentary_line(nb::object text, nb::object thinking_time);
    void _open_thinking_block();
    void _write_thinking_delta(nb::str delta);
    void _close_thinking_block();

    // ---- events: thinking history ----
    void render_thinking_history(nb::object message_id);
    nb::str _format_thinking_panel_body(nb::str text);

    // ---- events: MCP, skill and sub-agent ----
    void _handle_mcp_message(nb::dict msg, bool historical);
    void _handle_skill_message(nb::dict msg, bool historical);
    void _handle_subagent_message(nb::dict msg, bool historical);
    void _render_mcp_completed_line(nb::str tool_name, nb::str status, nb::str content);

    // ---- events: live asks ----
    void _render_ask_message_status(nb::dict msg);
    void _render_ask_prompt(nb::dict msg);
    void _render_ask_answers(nb::str message_id, nb::dict answers);

    // ---- events: replayed asks ----
    void begin_historical_replay();
    void flush_pending_historical_asks();
    void _record_historical_ask_state(nb::str message_id, nb::list questions, nb::dict answers, nb::str status,
                                      nb::object answer, nb::object error);
    void _render_historical_ask_state(nb::dict item);
    void _render_historical_ask_prompt(nb::str message_id, nb::list questions);

    // ---- events: collection plan ----
    void _render_collection_plan(nb::dict msg);
    nb::object _normalize_collection_plan_snapshot(nb::dict msg);
    void _render_collection_plan_snapshot(nb::dict snapshot);
    nb::object _build_collection_plan_renderable(nb::dict snapshot);
    void _update_collection_plan_live(nb::dict snapshot);
    void _stop_collection_plan_live();
    nb::object _coerce_step_index(nb::object value);
    nb::object _resolve_collection_plan_status(nb::object step_index, nb::str raw_status,
                                               nb::object current_step_number);
    nb::object _collection_plan_marker(nb::str status);

private:
    // core helpers
    nb::object output_encoding(nb::object last_fallback) const;  // renderer_state.cpp
    void animate_loop(nb::object stop_event);                    // live_status.cpp (thread body)
};

// Module-level pieces (dispatch.cpp / module.cpp).
nb::str normalize_message_type(nb::handle raw_type);  // `_normalize_message_type`
void stop_running_live_status();                      // live_status.cpp: erases every region still up (at exit)

// Binding entry points; module.cpp calls them in order.
void bind_renderer_module(nb::module_& m);                          // constants, records, functions
void bind_stream_renderer_core(nb::class_<StreamRenderer>& cls);    // core_bindings.cpp
void bind_stream_renderer_events(nb::class_<StreamRenderer>& cls);  // events/bindings.cpp

}  // namespace cli::renderer
