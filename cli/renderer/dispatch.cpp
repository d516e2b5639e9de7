// render_message: one entry for every agent message, routed by its normalised type.
#include "cli/renderer/stream_renderer.hpp"

#include "cli/common/host_lock.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/renderer/events_asks.hpp"
#include "cli/renderer/events_plan_live.hpp"
#include "cli/renderer/message_values.hpp"
#include "cli/renderer/module_level.hpp"
#include "cli/renderer/render_output.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace cli::renderer {

namespace {

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        if (value == name) return true;
    return false;
}

// Types that carry only session data: nothing is shown and no thinking block is closed for them.
bool is_metadata_like(std::string_view t) {
    return is_one_of(t, {"metadata", "config", "topic_message"});
}

bool is_streamed_commentary(std::string_view t) {
    return is_one_of(t, {"commentary", "child_step_commentary", "inter_child_text"});
}

// Types that print nothing of their own in the console's flow: commentary streams write inline
// themselves, the rest show on the live status (or not at all).
bool keeps_inline_text_line(std::string_view t) {
    return is_metadata_like(t) || is_streamed_commentary(t) ||
           is_one_of(t, {"thinking_commentary", "agent_thinking", "turn_state", "tool_execution",
                         "tool_progress"});
}

// The whole message as one JSON line for the fallback panel. Binary frames arrive as bytes and
// are shown as their text.
nb::str one_line_json(nb::dict msg) {
    nb::object as_text = nb::cpp_function([](nb::object value) -> nb::object {
        if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
            return value.attr("decode")("utf-8", "replace");
        return py::str(value);
    });
    return nb::str(py::import("json").attr("dumps")(msg, nb::arg("ensure_ascii") = false,
                                                    nb::arg("default") = as_text));
}

// A turn that ends without "complete" (idle, terminated, a lost connection) ends its output as
// "complete" does: the plan region comes down before the prompt returns, then the held output shows.
void close_turn_output(StreamRenderer& r) {
    r._stop_collection_plan_live();
    r.flush_deferred_output();
}

}  // namespace

nb::str normalize_message_type(nb::handle raw_type) {
    if (!raw_type.is_valid() || raw_type.is_none() || !py::truthy(raw_type))
        return py::text("_unknown");
    nb::str text = py::str(raw_type);
    if (PySet_Contains(ask_message_types().ptr(), text.ptr()) == 1) return py::text("ask_message");
    if (PySet_Contains(collection_plan_message_types().ptr(), text.ptr()) == 1)
        return py::text("collection_plan");
    return text;
}

bool StreamRenderer::_should_start_live_status(nb::str msg_type, nb::dict msg) const {
    const std::string type_utf8 = py::utf8(msg_type);
    const std::string_view t = type_utf8;  // compared by length first
    if (is_one_of(t, {"thinking_commentary", "commentary", "child_step_commentary",
                      "inter_child_text", "agent_thinking", "step_discovered", "step_started",
                      "step_progress", "tool_execution", "tool_progress"}))
        return true;
    if (is_one_of(t, {"mcp_message", "skill_message", "subagent_message"})) {
        const std::string status = py::utf8(first_non_empty(msg, {"status"}, py::text("")));
        return status == "called" || status == "running";
    }
    return false;
}

bool StreamRenderer::_should_flush_historical_asks_before(nb::str msg_type, nb::dict msg) const {
    const std::string type_utf8 = py::utf8(msg_type);
    const std::string_view t = type_utf8;  // compared by length first
    if (is_one_of(t, {"ask_message", "metadata", "config", "topic_message", "thinking_commentary",
                      "commentary", "child_step_commentary", "inter_child_text",
                      "agent_thinking"}))
        return false;
    if (t == "user_message")
        return has_visible_text(
            py::str(first_non_empty(msg, {"message", "user_message", "user_query"}, py::text(""))));
    if (t == "agent_message") {
        nb::object content = first_non_empty(msg, {"agent_message", "message"}, py::text(""));
        if (!py::is_str(content)) return true;
        return has_visible_text(_strip_session_block(nb::str(content)));
    }
    return true;
}

nb::object StreamRenderer::render_message(nb::dict msg, bool historical) {
    const nb::str msg_type = normalize_message_type(py::get(msg, "type"));
    const std::string type_utf8 = py::utf8(msg_type);
    const std::string_view t = type_utf8;  // compared by length first
    const bool rich = !_plain_output;
    // A stream that never completed leaves its text mid-line: what follows starts on its own line.
    // A plan kept in a live region or held for the turn's end waits for the line to end instead.
    const bool plan_waits = t == "collection_plan" &&
                            (_sticky_collection_plan_live || _defer_collection_plan);
    if (!keeps_inline_text_line(t) && !plan_waits) end_inline_text_line(*this);

    if (t == "complete") {
        flush_pending_historical_asks();
        _stop_thinking_status();
        nb::object credits = py::get(msg, "credits");
        if (rich) {
            StyledLine line;
            line.text(_glyph(py::text("\u2713"), py::text("OK")) + py::text(" complete"), "bold green");
            if (!credits.is_none()) line.text(py::text(" credits=") + py::str(credits));
            print_line(console, line);
        }
        _stop_collection_plan_live();
        flush_deferred_output();
        return nb::none();
    }

    const bool metadata_like = is_metadata_like(t);
    if (!historical && _should_start_live_status(msg_type, msg) &&
        py::len(_open_stream_ids) == 0)
        _ensure_thinking_status();
    // Only this thread writes the flag, so it is read without the lock; the write takes it.
    if (_agent_thinking_active && t != "agent_thinking" && t != "metadata") {
        HostLockGuard hold(_thinking_lock);
        _agent_thinking_active = false;
    }
    if (metadata_like) return nb::none();
    if (_thinking_block_open && t != "thinking_commentary" && t != "agent_thinking")
        _close_thinking_block();
    if (historical && _should_flush_historical_asks_before(msg_type, msg))
        flush_pending_historical_asks();

    if (t == "user_message") {
        if (!rich) return nb::none();
        nb::object text = first_non_empty(msg, {"message", "user_message", "user_query"}, py::text(""));
        if (py::is_str(text) && has_visible_text(text)) {
            nb::str cleaned = _strip_session_block(nb::str(text));
            print_line(console, StyledLine()
                                    .markup("[bold white]You:[/bold white] ")
                                    .text(_safe_text(cleaned)));
        }
        return nb::none();
    }
    if (t == "thinking_commentary") {
        if (rich) _render_streaming_commentary(msg);
        return nb::none();
    }
    if (is_streamed_commentary(t)) {
        _render_streaming_commentary(msg);
        return nb::none();
    }
    if (t == "agent_message") {
        nb::object content = first_non_empty(msg, {"agent_message", "message"}, py::text(""));
        if (!py::is_str(content)) {
            print_renderable(console, py::import("rich.pretty").attr("Pretty")(content));
            return nb::none();
        }
        nb::str cleaned = _strip_session_block(nb::str(content));
        if (!has_visible_text(cleaned)) return nb::none();
        if (_plain_output && _is_im_profile()) {
            _deferred_im_agent_message = cleaned;
        } else if (_plain_output) {
            print_verbatim(console, _safe_text(text::strip_control(cleaned)));
        } else {
            print_renderable(console, py::import("rich.markdown")
                                          .attr("Markdown")(text::strip_control(cleaned)));
        }
        return nb::none();
    }
    if (is_one_of(t, {"tool_execution", "tool_progress", "tool_completed"})) {
        if (rich) _render_tool_event(msg, historical);
        return nb::none();
    }
    if (t == "mcp_message") {
        _handle_mcp_message(msg, historical);
        return nb::none();
    }
    if (t == "skill_message") {
        _handle_skill_message(msg, historical);
        return nb::none();
    }
    if (t == "subagent_message") {
        _handle_subagent_message(msg, historical);
        return nb::none();
    }
    if (t == "agent_thinking") {
        if (!rich || historical) return nb::none();
        nb::object step = py::get(msg, "step_index");
        nb::str thinking = py::str(first_non_empty(msg, {"message"}, py::text("thinking...")));
        nb::str shown = step.is_none() ? thinking
                                       : nb::str(py::text("step ") + py::str(step) + py::text(" ") + thinking);
        {
            HostLockGuard hold(_thinking_lock);
            _thinking_plain_text = text::strip_control(shown);
            _thinking_sweep_index = 0;
        }
        if (!_live_status_enabled && !_static_thinking_notice_visible) {
            print_verbatim(console, _safe_text(nb::str(_glyph(py::text("\u2728"), py::text("THINK")) + py::text(" ") +
                                                       _thinking_plain_text)));
            _static_thinking_notice_visible = true;
        }
        HostLockGuard hold(_thinking_lock);
        _agent_thinking_active = true;
        if (!_thinking_status.is_none())
            _thinking_status.attr("update")(_format_thinking_status_text());
        return nb::none();
    }
    if (is_one_of(t, {"step_discovered", "step_started", "step_progress", "step_completed"})) {
        if (!rich) return nb::none();
        nb::object step = msg.contains("step_index") ? nb::object(msg["step_index"])
                                                     : nb::object(py::text("?"));
        nb::object detail = first_non_empty(msg, {"title", "description"}, py::text(""));
        print_line(console, StyledLine()
                                .text(py::text("step ") + py::str(step), "cyan")
                                .text(py::text(" ") + msg_type + py::text(": ") + py::str(detail)));
        return nb::none();
    }
    if (t == "interrupted" || t == "terminated") {
        _stop_thinking_status();
        _stop_collection_plan_live();
        if (rich) {
            nb::str text = py::str(first_non_empty(msg, {"message"}, py::text("")));
            if (console_no_color(console) || !_console_supports_unicode())
                print_verbatim(console,
                               _safe_text(text::strip_control(msg_type + py::text(": ") + text)));
            else
                print_line(console, StyledLine()
                                        .text(msg_type + py::text(":"), "yellow")
                                        .text(py::text(" ") + text));
        }
        // A terminated turn is over: whatever it held back is shown now, also in plain output.
        if (t == "terminated") close_turn_output(*this);
        return nb::none();
    }
    if (t == "recommended_questions") {
        if (!rich) return nb::none();
        nb::object questions = first_non_empty(msg, {"questions"}, nb::list());
        if (is_empty(questions)) return nb::none();
        text::print_markup(console, py::text("[bold cyan]Recommended questions[/bold cyan]"));
        std::size_t number = 0;
        // A list gives one line per item; any other value (one text, a number) is one question,
        // never iterated character by character nor failed on.
        nb::list items = py::is_list(questions) ? nb::list(questions) : nb::list();
        if (!py::is_list(questions)) items.append(questions);
        for (nb::handle item : items) {
            print_line(console,
                       StyledLine().text(nb::str("  {}. ").format(++number) + py::str(item)));
        }
        return nb::none();
    }
    if (t == "collection_plan") {
        if (!rich) return nb::none();
        if (_sticky_collection_plan_live) {
            nb::object snapshot = _normalize_collection_plan_snapshot(msg);
            _deferred_collection_plan = snapshot;
            _update_collection_plan_live(nb::cast<nb::dict>(snapshot));
        } else if (_defer_collection_plan) {
            _deferred_collection_plan = _normalize_collection_plan_snapshot(msg);
        } else {
            _render_collection_plan(msg);
        }
        return nb::none();
    }
    if (t == "file_monitor") {
        _render_file_monitor(msg);
        return nb::none();
    }
    if (t == "error_update") {
        _stop_thinking_status();
        _stop_collection_plan_live();
        if (!rich) return nb::none();
        nb::object message =
            first_non_empty(msg, {"error_message", "ui_message"}, py::text("Unknown error"));
        nb::object code = py::get(msg, "error_code");
        if (console_no_color(console) || !_console_supports_unicode()) {
            print_verbatim(console, _safe_text(text::strip_control(
                                        py::text("Error\ncode=") + py::str(code) + py::text("\n") +
                                        py::str(message))));
        } else {
            StyledLine body;
            body.markup("[bold red]Error[/bold red]")
                .text(py::text("\ncode=") + py::str(code) + py::text("\n") + py::str(message));
            print_renderable(console, py::import("rich.panel").attr("Panel")(
                                          body.get(), nb::arg("border_style") = "red"));
        }
        return nb::none();
    }
    if (t == "resume_complete") {
        flush_pending_historical_asks();
        if (!rich) return nb::none();
        nb::object count = msg.contains("line_count") ? nb::object(msg["line_count"])
                                                      : nb::object(py::text("?"));
        print_line(console, StyledLine()
                                .markup("[green]resume complete[/green] lines=")
                                .text(py::str(count)));
        return nb::none();
    }
    if (t == "ask_message") {
        nb::str status = py::str(first_non_empty(msg, {"status"}, py::text("")));
        nb::object answers = first_non_empty(msg, {"answers"}, nb::dict());
        nb::list questions = ask_question_list(first_non_empty(msg, {"questions"}, nb::list()));
        nb::str message_id = msg.contains("message_id") ? py::str(msg["message_id"]) : py::text("");
        if (historical) {
            _record_historical_ask_state(
                message_id, questions, py::is_dict(answers) ? nb::borrow<nb::dict>(answers) : nb::dict(),
                status, py::get(msg, "answer"), py::get(msg, "error"));
            return nb::none();
        }
        if (py::is_dict(answers) && py::truthy(answers)) {
            if (rich) _render_ask_answers(message_id, nb::borrow<nb::dict>(answers));
            return nb::none();
        }
        if (py::utf8(status) == "called") {
            _stop_thinking_status();
            if (_plain_output) _render_ask_prompt(msg);
            return ask_prompt_request_type()(nb::arg("message_id") = message_id,
                                             nb::arg("questions") = questions);
        }
        if (rich) _render_ask_message_status(msg);
        return nb::none();
    }
    if (t == "turn_state") {
        // An idle turn is over; a held answer must not wait for a "complete" that never comes.
        if (py::utf8(py::lower(py::str(py::get(msg, "state", py::text(""))))) == "idle")
            close_turn_output(*this);
        return nb::none();
    }

    if (rich) {
        nb::object text_cls = py::import("rich.text").attr("Text");
        nb::object body = text_cls(text::strip_control(one_line_json(msg)));
        nb::object title = text_cls(text::strip_control(py::text("message:") + msg_type));
        print_renderable(console, py::import("rich.panel").attr("Panel")(
                                      body, nb::arg("title") = title,
                                      nb::arg("border_style") = "white"));
    }
    // A lost connection ends the turn: show what it held back.
    if (t == "_connection_error") close_turn_output(*this);
    return nb::none();
}

}  // namespace cli::renderer
