// render_message: one entry for every agent message. The steps every message takes are stated
// once in render_message; what each type shows is its handler, found by one lookup of its type.
#include "cli/renderer/stream_renderer.hpp"

#include "cli/common/host_lock.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/renderer/events/asks.hpp"
#include "cli/renderer/events/plan_live.hpp"
#include "cli/renderer/module_level.hpp"
#include "cli/renderer/render_output.hpp"

#include <array>
#include <cstddef>

namespace cli::renderer {

namespace {

namespace key = wire::key;
namespace value = wire::value;
using wire::MessageType;
using wire::TypeSet;

// The type shown for a message whose "type" is missing or empty.
constexpr char kUnknownType[] = "_unknown";

// ---- which types are exceptions to the steps every message takes ----

// Types that print nothing of their own in the console's flow: commentary streams write inline
// themselves, the rest show on the live status (or not at all).
constexpr TypeSet kKeepsInlineTextLine = wire::kMetadataOnlyTypes | wire::kCommentaryStreamTypes |
                                         TypeSet{MessageType::kThinkingCommentary, MessageType::kAgentThinking,
                                                 MessageType::kTurnState, MessageType::kToolExecution,
                                                 MessageType::kToolProgress};

// Types that mean the agent is working, so the live status shows. Heartbeats never reach the
// renderer's flow (the agent link drops them).
constexpr TypeSet kStartsLiveStatus = wire::kProgressTypes.without(MessageType::kHeartbeat) |
                                      TypeSet{MessageType::kToolExecution, MessageType::kToolProgress};
// ... and these while their tool is called or running.
constexpr TypeSet kStartsLiveStatusWhileRunning{MessageType::kMcpMessage, MessageType::kSkillMessage,
                                                MessageType::kSubagentMessage};

// Types that leave an agent thinking phase under way.
constexpr TypeSet kKeepsAgentThinking{MessageType::kAgentThinking, MessageType::kMetadata};

// Types that leave an open thinking block open.
constexpr TypeSet kKeepsThinkingBlock{MessageType::kThinkingCommentary, MessageType::kAgentThinking};

// Replayed types that show nothing of their own, so questions held from the replay stay held.
constexpr TypeSet kKeepsHeldAsks = wire::kAskTypes | wire::kMetadataOnlyTypes | wire::kCommentaryStreamTypes |
                                   TypeSet{MessageType::kThinkingCommentary, MessageType::kAgentThinking};

bool starts_live_status(MessageType t, nb::dict msg) {
    if (kStartsLiveStatus.contains(t)) return true;
    if (!kStartsLiveStatusWhileRunning.contains(t)) return false;
    const nb::str status = py::str_or(py::get(msg, key::kStatus));
    return status.equal(py::interned(value::kStatusCalled)) || status.equal(py::interned(value::kStatusRunning));
}

nb::object user_text_of(nb::dict msg) {
    return py::first_true(msg, {key::kMessage, "user_message", "user_query"}, nb::str(""));
}

nb::object agent_content_of(nb::dict msg) { return py::first_true(msg, {"agent_message", key::kMessage}, nb::str("")); }

// A replayed message that will show something first shows the questions held before it.
bool flushes_held_asks_before(const StreamRenderer& r, MessageType t, nb::dict msg) {
    if (kKeepsHeldAsks.contains(t)) return false;
    if (t == MessageType::kUserMessage) return !py::is_blank(py::str(user_text_of(msg)));
    if (t == MessageType::kAgentMessage) {
        nb::object content = agent_content_of(msg);
        if (!py::is_str(content)) return true;
        return !py::is_blank(r._strip_session_block(nb::str(content)));
    }
    return true;
}

// The whole message as one JSON line for the fallback panel. Binary frames arrive as bytes and
// are shown as their text.
nb::str one_line_json(nb::dict msg) {
    nb::object as_text = nb::cpp_function([](nb::object value) -> nb::object {
        if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
            return value.attr("decode")("utf-8", "replace");
        return py::str(value);
    });
    return nb::str(
        py::import("json").attr("dumps")(msg, nb::arg("ensure_ascii") = false, nb::arg("default") = as_text));
}

// A turn that ends without "complete" (idle, terminated, a lost connection) ends its output as
// "complete" does: the plan region comes down before the prompt returns, then the held output shows.
void close_turn_output(StreamRenderer& r) {
    r._stop_collection_plan_live();
    r.flush_deferred_output();
}

// ---- the handlers: what each type shows, after the common steps ----

// One message as every handler reads it.
struct Message {
    nb::dict msg;
    nb::str type_text;  // the normalised type
    MessageType type;
    bool historical;
    bool rich;  // full output (not plain)
};

using Handler = nb::object (*)(StreamRenderer&, const Message&);

nb::object render_complete(StreamRenderer& r, const Message& m) {
    r.flush_pending_historical_asks();
    r._stop_thinking_status();
    nb::object credits = py::get(m.msg, "credits");
    if (m.rich) {
        StyledLine line;
        line.text(r._glyph(nb::str("\u2713"), nb::str("OK")) + nb::str(" complete"), "bold green");
        if (!credits.is_none()) line.text(nb::str(" credits=") + py::str(credits));
        print_line(r.console, line);
    }
    r._stop_collection_plan_live();
    r.flush_deferred_output();
    return nb::none();
}

// Session data: never reached (render_message returns before the handlers), listed for a whole table.
nb::object render_nothing(StreamRenderer&, const Message&) { return nb::none(); }

nb::object render_user_message(StreamRenderer& r, const Message& m) {
    if (!m.rich) return nb::none();
    nb::object text = user_text_of(m.msg);
    if (py::is_str(text) && !py::is_blank(text)) {
        nb::str cleaned = r._strip_session_block(nb::str(text));
        print_line(r.console, StyledLine().markup("[bold white]You:[/bold white] ").text(r._safe_text(cleaned)));
    }
    return nb::none();
}

nb::object render_thinking_commentary(StreamRenderer& r, const Message& m) {
    if (m.rich) r._render_streaming_commentary(m.msg);
    return nb::none();
}

nb::object render_streamed_commentary(StreamRenderer& r, const Message& m) {
    r._render_streaming_commentary(m.msg);
    return nb::none();
}

nb::object render_agent_message(StreamRenderer& r, const Message& m) {
    nb::object content = agent_content_of(m.msg);
    if (!py::is_str(content)) {
        print_renderable(r.console, py::import("rich.pretty").attr("Pretty")(content));
        return nb::none();
    }
    nb::str cleaned = r._strip_session_block(nb::str(content));
    if (py::is_blank(cleaned)) return nb::none();
    if (r._plain_output && r._is_im_profile()) {
        r._deferred_im_agent_message = cleaned;
    } else if (r._plain_output) {
        print_verbatim(r.console, r._safe_text(text::strip_control_in_prose(cleaned)));
    } else {
        print_renderable(r.console,
                         py::import("rich.markdown").attr("Markdown")(text::strip_control_in_prose(cleaned)));
    }
    return nb::none();
}

nb::object render_tool_event(StreamRenderer& r, const Message& m) {
    if (m.rich) r._render_tool_event(m.msg, m.historical);
    return nb::none();
}

nb::object render_mcp_message(StreamRenderer& r, const Message& m) {
    r._handle_mcp_message(m.msg, m.historical);
    return nb::none();
}

nb::object render_skill_message(StreamRenderer& r, const Message& m) {
    r._handle_skill_message(m.msg, m.historical);
    return nb::none();
}

nb::object render_subagent_message(StreamRenderer& r, const Message& m) {
    r._handle_subagent_message(m.msg, m.historical);
    return nb::none();
}

nb::object render_agent_thinking(StreamRenderer& r, const Message& m) {
    if (!m.rich || m.historical) return nb::none();
    nb::object step = py::get(m.msg, "step_index");
    nb::str thinking = py::str_or(py::get(m.msg, key::kMessage), "thinking...");
    nb::str shown = step.is_none() ? thinking : nb::str(nb::str("step ") + py::str(step) + nb::str(" ") + thinking);
    {
        HostLockGuard hold(r._thinking_lock);
        r._thinking_plain_text = text::strip_control_in_prose(shown);  // the agent's prose
        r._thinking_sweep_index = 0;
    }
    if (!r._live_status_enabled && !r._static_thinking_notice_visible) {
        print_verbatim(r.console, r._safe_text(nb::str(r._glyph(nb::str("\u2728"), nb::str("THINK")) + nb::str(" ") +
                                                       r._thinking_plain_text)));
        r._static_thinking_notice_visible = true;
    }
    HostLockGuard hold(r._thinking_lock);
    r._agent_thinking_active = true;
    if (!r._thinking_status.is_none()) r._thinking_status.attr("update")(r._format_thinking_status_text());
    return nb::none();
}

nb::object render_step_event(StreamRenderer& r, const Message& m) {
    if (!m.rich) return nb::none();
    nb::object step = m.msg.contains("step_index") ? nb::object(m.msg["step_index"]) : nb::object(nb::str("?"));
    nb::object detail = py::first_true(m.msg, {"title", "description"}, nb::str(""));
    print_line(r.console, StyledLine()
                              .text(nb::str("step ") + py::str(step), "cyan")
                              .text(nb::str(" ") + m.type_text + nb::str(": ") + py::str(detail)));
    return nb::none();
}

// "interrupted" and "terminated": the turn stopped before its end.
nb::object render_turn_stopped(StreamRenderer& r, const Message& m) {
    r._stop_thinking_status();
    r._stop_collection_plan_live();
    if (m.rich) {
        nb::str text = py::str_or(py::get(m.msg, key::kMessage));
        if (console_no_color(r.console) || !r._console_supports_unicode())
            print_verbatim(r.console, r._safe_text(text::strip_control(m.type_text + nb::str(": ") + text)));
        else
            print_line(r.console, StyledLine().text(m.type_text + nb::str(":"), "yellow").text(nb::str(" ") + text));
    }
    // A terminated turn is over: whatever it held back is shown now, also in plain output.
    if (m.type == MessageType::kTerminated) close_turn_output(r);
    return nb::none();
}

nb::object render_recommended_questions(StreamRenderer& r, const Message& m) {
    if (!m.rich) return nb::none();
    nb::object questions = py::get(m.msg, "questions");
    if (!py::truthy(questions)) return nb::none();
    text::print_markup(r.console, nb::str("[bold cyan]Recommended questions[/bold cyan]"));
    std::size_t number = 0;
    // A list gives one line per item; any other value (one text, a number) is one question,
    // never iterated character by character nor failed on.
    nb::list items = py::is_list(questions) ? nb::list(questions) : nb::list();
    if (!py::is_list(questions)) items.append(questions);
    for (nb::handle item : items)
        print_line(r.console, StyledLine().text(nb::str("  {}. ").format(++number) + py::str(item)));
    return nb::none();
}

nb::object render_collection_plan(StreamRenderer& r, const Message& m) {
    if (!m.rich) return nb::none();
    if (r._sticky_collection_plan_live) {
        nb::object snapshot = r._normalize_collection_plan_snapshot(m.msg);
        r._deferred_collection_plan = snapshot;
        r._update_collection_plan_live(nb::cast<nb::dict>(snapshot));
    } else if (r._defer_collection_plan) {
        r._deferred_collection_plan = r._normalize_collection_plan_snapshot(m.msg);
    } else {
        r._render_collection_plan(m.msg);
    }
    return nb::none();
}

nb::object render_file_monitor(StreamRenderer& r, const Message& m) {
    r._render_file_monitor(m.msg);
    return nb::none();
}

nb::object render_error_update(StreamRenderer& r, const Message& m) {
    r._stop_thinking_status();
    r._stop_collection_plan_live();
    if (!m.rich) return nb::none();
    nb::object message = py::first_true(m.msg, {key::kErrorMessage, "ui_message"}, nb::str("Unknown error"));
    nb::object code = py::get(m.msg, "error_code");
    if (console_no_color(r.console) || !r._console_supports_unicode()) {
        print_verbatim(r.console, r._safe_text(text::strip_control(nb::str("Error\ncode=") + py::str(code) +
                                                                   nb::str("\n") + py::str(message))));
    } else {
        StyledLine body;
        body.markup("[bold red]Error[/bold red]")
            .text(nb::str("\ncode=") + py::str(code) + nb::str("\n") + py::str(message));
        print_renderable(r.console,
                         py::import("rich.panel").attr("Panel")(body.get(), nb::arg("border_style") = "red"));
    }
    return nb::none();
}

nb::object render_resume_complete(StreamRenderer& r, const Message& m) {
    r.flush_pending_historical_asks();
    if (!m.rich) return nb::none();
    nb::object count = m.msg.contains("line_count") ? nb::object(m.msg["line_count"]) : nb::object(nb::str("?"));
    print_line(r.console, StyledLine().markup("[green]resume complete[/green] lines=").text(py::str(count)));
    return nb::none();
}

// Returns the AskPromptRequest of a live question just called, else None.
nb::object render_ask_message(StreamRenderer& r, const Message& m) {
    nb::str status = py::str_or(py::get(m.msg, key::kStatus));
    nb::object answers = py::first_true(m.msg, {key::kAnswers}, nb::dict());
    nb::list questions = ask_question_list(py::get(m.msg, "questions"));
    nb::str message_id = m.msg.contains(key::kMessageId) ? py::str(m.msg[key::kMessageId]) : nb::str("");
    if (m.historical) {
        r._record_historical_ask_state(message_id, questions,
                                       py::is_dict(answers) ? nb::borrow<nb::dict>(answers) : nb::dict(), status,
                                       py::get(m.msg, "answer"), py::get(m.msg, "error"));
        return nb::none();
    }
    if (py::is_dict(answers) && py::truthy(answers)) {
        if (m.rich) r._render_ask_answers(message_id, nb::borrow<nb::dict>(answers));
        return nb::none();
    }
    if (status.equal(py::interned(value::kStatusCalled))) {
        r._stop_thinking_status();
        if (r._plain_output) r._render_ask_prompt(m.msg);
        return ask_prompt_request_type()(nb::arg("message_id") = message_id, nb::arg("questions") = questions);
    }
    if (m.rich) r._render_ask_message_status(m.msg);
    return nb::none();
}

nb::object render_turn_state(StreamRenderer& r, const Message& m) {
    // An idle turn is over; a held answer must not wait for a "complete" that never comes.
    if (py::lower(py::str(py::get(m.msg, key::kState, nb::str("")))).equal(py::interned(value::kStateIdle)))
        close_turn_output(r);
    return nb::none();
}

// Any type without a display of its own: the whole message in a titled panel.
nb::object render_fallback_panel(StreamRenderer& r, const Message& m) {
    if (m.rich) {
        nb::object text_cls = py::import("rich.text").attr("Text");
        nb::object body = text_cls(text::strip_control(one_line_json(m.msg)));
        nb::object title = text_cls(text::strip_control(nb::str("message:") + m.type_text));
        print_renderable(
            r.console,
            py::import("rich.panel").attr("Panel")(body, nb::arg("title") = title, nb::arg("border_style") = "white"));
    }
    return nb::none();
}

// A lost connection shows as any unknown message, then ends the turn: what it held back shows.
nb::object render_connection_error(StreamRenderer& r, const Message& m) {
    render_fallback_panel(r, m);
    close_turn_output(r);
    return nb::none();
}

constexpr std::array<Handler, wire::kMessageTypeCount> make_handlers() {
    std::array<Handler, wire::kMessageTypeCount> table{};
    table.fill(&render_fallback_panel);  // kOther, kHeartbeat
    auto set = [&table](MessageType t, Handler h) { table[static_cast<std::size_t>(t)] = h; };
    set(MessageType::kComplete, &render_complete);
    set(MessageType::kMetadata, &render_nothing);
    set(MessageType::kConfig, &render_nothing);
    set(MessageType::kTopicMessage, &render_nothing);
    set(MessageType::kUserMessage, &render_user_message);
    set(MessageType::kThinkingCommentary, &render_thinking_commentary);
    set(MessageType::kCommentary, &render_streamed_commentary);
    set(MessageType::kChildStepCommentary, &render_streamed_commentary);
    set(MessageType::kInterChildText, &render_streamed_commentary);
    set(MessageType::kAgentMessage, &render_agent_message);
    set(MessageType::kToolExecution, &render_tool_event);
    set(MessageType::kToolProgress, &render_tool_event);
    set(MessageType::kToolCompleted, &render_tool_event);
    set(MessageType::kMcpMessage, &render_mcp_message);
    set(MessageType::kSkillMessage, &render_skill_message);
    set(MessageType::kSubagentMessage, &render_subagent_message);
    set(MessageType::kAgentThinking, &render_agent_thinking);
    set(MessageType::kStepDiscovered, &render_step_event);
    set(MessageType::kStepStarted, &render_step_event);
    set(MessageType::kStepProgress, &render_step_event);
    set(MessageType::kStepCompleted, &render_step_event);
    set(MessageType::kInterrupted, &render_turn_stopped);
    set(MessageType::kTerminated, &render_turn_stopped);
    set(MessageType::kRecommendedQuestions, &render_recommended_questions);
    set(MessageType::kCollectionPlan, &render_collection_plan);
    set(MessageType::kFileMonitor, &render_file_monitor);
    set(MessageType::kErrorUpdate, &render_error_update);
    set(MessageType::kResumeComplete, &render_resume_complete);
    set(MessageType::kAskMessage, &render_ask_message);
    set(MessageType::kTurnState, &render_turn_state);
    set(MessageType::kConnectionError, &render_connection_error);
    return table;
}

// Normalised type -> its handler, made at compile time.
constexpr std::array<Handler, wire::kMessageTypeCount> kHandlers = make_handlers();

}  // namespace

nb::str normalize_message_type(nb::handle raw_type) {
    return wire::normalize_message_type(raw_type, py::interned(kUnknownType)).text;
}

bool StreamRenderer::_should_start_live_status(nb::str msg_type, nb::dict msg) const {
    return starts_live_status(wire::message_type_named(msg_type), msg);
}

bool StreamRenderer::_should_flush_historical_asks_before(nb::str msg_type, nb::dict msg) const {
    return flushes_held_asks_before(*this, wire::message_type_named(msg_type), msg);
}

nb::object StreamRenderer::render_message(nb::dict msg, bool historical) {
    const wire::NormalizedType normalized =
        wire::normalize_message_type(py::get(msg, key::kType), py::interned(kUnknownType));
    const MessageType t = normalized.type;
    const Message m{msg, normalized.text, t, historical, !_plain_output};
    const Handler handle = kHandlers[static_cast<std::size_t>(t)];

    // A stream that never completed leaves its text mid-line: what follows starts on its own line.
    // A plan kept in a live region or held for the turn's end waits for the line to end instead.
    const bool plan_waits = t == MessageType::kCollectionPlan &&
                            (_sticky_collection_plan_live || _defer_collection_plan);
    if (!kKeepsInlineTextLine.contains(t) && !plan_waits) end_inline_text_line(*this);
    // The turn's end takes none of the steps below: it stops the status and shows what was held.
    if (t == MessageType::kComplete) return handle(*this, m);

    if (!historical && starts_live_status(t, msg) && py::len(_open_stream_ids) == 0) _ensure_thinking_status();
    // Only this thread writes the flag, so it is read without the lock; the write takes it.
    if (_agent_thinking_active && !kKeepsAgentThinking.contains(t)) {
        HostLockGuard hold(_thinking_lock);
        _agent_thinking_active = false;
    }
    if (wire::kMetadataOnlyTypes.contains(t)) return nb::none();
    if (_thinking_block_open && !kKeepsThinkingBlock.contains(t)) _close_thinking_block();
    if (historical && flushes_held_asks_before(*this, t, msg)) flush_pending_historical_asks();
    return handle(*this, m);
}

}  // namespace cli::renderer
