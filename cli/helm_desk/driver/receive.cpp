// The receive loop: the only consumer of the agent client's incoming queue. Binds the session from
// "metadata", marks replayed history, keeps the turn's completion flags, renders, answers live
// questions, ends turns and runs the reconnect procedure for a lost connection.
#include <optional>

#include "cli/common/console_io.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/text.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/helm_desk/driver/held_keys.hpp"
#include "cli/helm_desk/driver/notices.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/driver/text.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/ui/ask_flows.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

namespace {

using wire::MessageType;

// "status" of an ask message the user has answered.
constexpr char kStatusAnswered[] = "answered";

// A message's raw "type" value, classified once for the whole of its handling: `exact` is the type
// its text names exactly (an other spelling or a value that is not text is kOther, so comparing it
// is comparing the text). A turn ends with the wire vocabulary's terminal types.
struct RawType {
    explicit RawType(nb::object value) : raw(std::move(value)), exact(wire::message_type_named(raw)) {}

    bool terminal() const { return wire::kTerminalTypes.contains(exact); }

    const nb::object raw;
    const MessageType exact;
};

// "turn_state" whose state, lower-cased (not trimmed), is "idle": the turn is over.
bool is_idle_turn_state(const RawType& type, nb::handle msg) {
    if (type.exact != MessageType::kTurnState) return false;
    nb::str state = py::lower(py::str(py::get(msg, wire::key::kState, nb::str(""))));
    return state.equal(py::interned(wire::value::kStateIdle));
}

// A text as the renderer shows a user's message, in one Unicode normal form: the session block
// taken out, runs of blank lines collapsed, blanks at either end stripped. A service that keeps the
// query in another normal form, or shows it without the blanks around it, still names the query.
nb::object as_shown(DriverState& s, nb::handle text) {
    return s.renderer.attr("_strip_session_block")(py::import("unicodedata").attr("normalize")("NFC", text));
}

// A user's message's text as shown (as_shown), or None when it carries no text.
nb::object user_text_as_shown(DriverState& s, nb::handle msg) {
    nb::object text = py::first_true(msg, {wire::key::kMessage, "user_message", "user_query"}, nb::str(""));
    return py::is_str(text) ? as_shown(s, text) : nb::none();
}

// A user's message of the one-shot run, by its text as shown: the query's echo, a text the replay
// showed, or another. An interactive session ties no text to its turns.
MessageKind user_message_kind(DriverState& s, nb::handle msg) {
    if (!s.one_shot_run()) return MessageKind::kUserMessage;
    nb::object text = user_text_as_shown(s, msg);
    if (text.is_none()) return MessageKind::kUserMessage;
    if (text.equal(as_shown(s, s.args.attr("query")))) return MessageKind::kQueryEcho;
    if (s.replayed_user_texts.contains(text)) return MessageKind::kReplayedUserMessage;
    return MessageKind::kUserMessage;
}

// What a message is for the replay's border (replay_border.hpp). The user's answer to a question (an
// ask message answered or carrying answers) is the user's side; the agent's side is what shows the
// user a reply; a topic title, a turn state that ends nothing and progress belong to no side.
MessageKind message_kind(DriverState& s, const RawType& type, nb::handle msg, bool ends_turn, bool user_visible) {
    if (ends_turn) return MessageKind::kTurnEnd;
    if (type.exact == MessageType::kUserMessage) return user_message_kind(s, msg);
    if (type.exact == MessageType::kTopicMessage || type.exact == MessageType::kTurnState) return MessageKind::kNeither;
    if (wire::kAskTypes.contains(wire::normalize_message_type(type.raw, py::interned("")).type)) {
        const bool answered =
            py::lower(py::strip(py::str_or(py::get(msg, wire::key::kStatus)))).equal(py::interned(kStatusAnswered)) ||
            py::truthy(py::get(msg, wire::key::kAnswers));
        if (answered) return MessageKind::kAnsweredQuestion;
    }
    return user_visible ? MessageKind::kAgentSide : MessageKind::kNeither;
}

// A replayed user's message of the one-shot run: its text opens a turn of the history wherever it
// comes again.
void remember_replayed_user_text(DriverState& s, const RawType& type, nb::handle msg) {
    if (type.exact != MessageType::kUserMessage || !s.one_shot_run()) return;
    nb::object text = user_text_as_shown(s, msg);
    if (!text.is_none()) s.replayed_user_texts.add(text);
}

// One warning for a message that could not be shown or answered; the stream goes on.
void show_message_failure(const char* what, nb::handle msg_type, const nb::python_error& e) {
    console_io::warn(join_text(
        {nb::str("could not "), nb::str(what), nb::str(" the "), msg_type, nb::str(" message: "), error_text(e)}));
}

// The recent-sessions list is a convenience: a record that cannot be written (an unwritable file,
// a text the file cannot encode) costs one warning, never the session.
template <typename Write>
void save_session_record(Write&& write) {
    try {
        write();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        console_io::warn(join_text({nb::str("could not save the session to the recent sessions: "), error_text(e)}));
    }
}

void apply_binding(DriverState& s, nb::handle msg) {
    nb::object binding = s.client.attr("apply_metadata")(msg);
    if (binding.is_none()) return;
    s.renderer.attr("set_artifact_thread_hint")(binding.attr("active_thread_id"));
    if (s.binding_notice_pending) {
        s.emit_session_notice(build_session_binding_notice(binding),
                              py::truthy(binding.attr("server_overrode_requested_thread")));
        s.binding_notice_pending = false;
    }
    nb::object is_new = binding.attr("is_new");
    const bool is_false = is_new.is(Py_False);
    const bool is_true = is_new.is(Py_True);
    // A resumed thread's history follows its binding, whenever that comes: also after a silent
    // connection let the line out and a query went out, when what follows would otherwise be
    // taken for the answer (its questions answered, its "complete" ending the new turn).
    switch (s.replay_gate) {
        case ReplayGate::kAwaitingBinding:
            if (is_false) {
                s.start_replay();
            } else {
                s.cancel_replay_idle_release();
                s.release_prompt_after_replay();
            }
            break;
        case ReplayGate::kReplaying:
            if (is_false) {
                s.start_replay();
            } else if (is_true) {
                s.cancel_replay_idle_release();
                s.release_prompt_after_replay();
            }
            break;
        case ReplayGate::kOpen:
        case ReplayGate::kHeldWithoutReplay:
        case ReplayGate::kConnectionLost: break;
    }
    save_session_record([&] {
        s.thread_shelf.attr("upsert_session")("thread_id"_a = binding.attr("active_thread_id"),
                                              "endpoint"_a = s.cfg["url"], "user_id"_a = s.user_id_text(),
                                              "language"_a = s.cfg["language"], "cwd"_a = s.workspace_cwd,
                                              "branch"_a = s.workspace_branch);
    });
    // A binding that leaves the prompt-shell line held (a replay that may bring nothing, or a fresh
    // session after "/new") arms the quiet timer, so the line cannot stay locked.
    if (!event_is_set(s.prompt_ready_event) && s.replay_gate != ReplayGate::kConnectionLost)
        s.start_release_timer(s.border.replay_ends_at().value_or(loop_time() + kPromptShellReplayIdleSeconds));
}

void record_topic(DriverState& s, nb::handle msg) {
    nb::str title = extract_topic_message_title(msg);
    nb::object thread_id = s.client.attr("thread_id");
    if (py::len(title) > 0 && py::truthy(thread_id))
        save_session_record(
            [&] { s.thread_shelf.attr("update_conversation")("thread_id"_a = thread_id, "conversation"_a = title); });
}

nb::object default_freeform_answer(DriverState& s) {
    nb::object given = nb::getattr(s.args, "default_freeform_answer", nb::none());
    return py::truthy(given) ? given : nb::str(kDefaultFreeformAnswer);
}

// Keeps what ended the connection: its text for the error shown, and whether the service's close
// refused the token, read from the close frame's code alone (the text also quotes the numbers of the
// frames, which mean nothing of a token, and the reason only asks).
void note_lost_connection(DriverState& s, nb::handle msg) {
    s.connection_error_detail = py::str_or(py::get(msg, wire::key::kErrorMessage), "connection error");
    s.connection_lost_for_token = service_failure::close_refuses_login(py::get(msg, wire::key::kCloseCode));
}

// The close frame's reason reads as a refused login (the auth marker test): it asks for one new login
// before the reconnect, and that reconnect's handshake decides whether the login holds.
bool close_reason_asks_for_login(nb::handle msg) {
    nb::object reason = py::get(msg, wire::key::kCloseReason);
    return py::is_str(reason) && looks_like_auth_error(reason);
}

// Shows the words of giving up and stops the session.
void report_give_up(DriverState& s, GiveUp why) {
    switch (why) {
        case GiveUp::kHistoryNotReplayed:
            text::print_markup(s.console, nb::str("[red]The thread's history could not be replayed: the connection "
                                                  "kept breaking off during the replay.[/red]"));
            break;
        case GiveUp::kClosedAfterOpening:
            s.renderer.attr("render_invocation_error")(
                "summary"_a = "The service closed each connection right after it opened.",
                "hint"_a =
                    "The address was reached every time: the agent service itself ends the sessions. Check "
                    "the service's state, or retry later.",
                "detail"_a = s.connection_error_detail, "debug"_a = s.debug);
            break;
        case GiveUp::kLoginRefused:
        case GiveUp::kNotReached:
            s.render_error_info(classify_connection_loss(s.connection_error_detail, why == GiveUp::kLoginRefused));
            break;
    }
    s.connection_error_reported = true;
    s.stop_event.attr("set")();
}

// A new login for the reconnect, as the login renewal rule answers what asked: true when one was had
// (the run and its client then go on with it).
bool renew_login(DriverState& s, AskedBy by) {
    nb::object new_token;
    try {
        new_token = renewed_login(s.cfg, s.login_renewal, by);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    if (!py::truthy(new_token)) return false;
    s.use_token(new_token);
    return true;
}

// Returns false when the session must stop (the error has been shown).
Task<bool> recover_connection(StatePtr s, nb::object msg) {
    Loss loss{.during_replay = s->replaying()};
    s->turn_in_progress = false;
    // Hold the next query while the connection is down: a line read meanwhile waits for the new
    // connection's binding and replay (or for the stop that follows a failed reconnect) instead of
    // hitting a closed socket.
    s->hold_for_lost_connection();
    note_lost_connection(*s, msg);
    const bool words_ask_for_login = close_reason_asks_for_login(msg);
    msg.reset();

    loss.login_refused = s->connection_lost_for_token;
    // A new login is asked for only when the budget would reconnect (that reconnect counts against the
    // same budget, with its back-off): by the close's code, which decides, else by its words, which
    // only ask: with no new login the reconnect goes on with the login the run has.
    Verdict verdict = s->reconnect_budget.lost(loop_time(), loss);
    if (verdict.renew_login_first || (!verdict.give_up && words_ask_for_login)) {
        const bool renewed = renew_login(*s, verdict.renew_login_first ? AskedBy::kStatus : AskedBy::kWords);
        if (verdict.renew_login_first) verdict = s->reconnect_budget.login_renewed(renewed);
    }
    if (verdict.give_up) {
        report_give_up(*s, *verdict.give_up);
        co_return false;
    }
    nb::list parts;
    parts.append(nb::str("\nConnection lost. Reconnecting (attempt "));
    parts.append(nb::str(std::to_string(verdict.attempt).c_str()));
    parts.append(nb::str("/"));
    parts.append(nb::str(std::to_string(s->reconnect_budget.attempts()).c_str()));
    parts.append(nb::str(")..."));
    print_console_notice(s->console, nb::str("").attr("join")(parts), nb::str("yellow"));
    co_await cli::sleep(verdict.backoff_seconds);

    std::optional<GiveUp> not_reconnected;
    try {
        // Reconnecting to the same thread: the service replays its history first.
        s->begin_reconnect(true);
        co_await py_await(s->client.attr("reconnect")());
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        // The handshake that failed says whether the service was reached and refused the login.
        not_reconnected = service_failure::is_refusal(e.value(), service_failure::kAgentRefusal) ? GiveUp::kLoginRefused
                                                                                                 : GiveUp::kNotReached;
    }
    if (not_reconnected) {
        report_give_up(*s, *not_reconnected);
        co_return false;
    }
    s->watch_opened_connection();
    co_return true;
}

// renderer.render_message(msg, historical=...) as one method call with a kept keyword-name tuple:
// no bound method and no keyword text made per message.
nb::object render_message(nb::handle renderer, nb::handle msg, bool historical) {
    static Kept keyword_names;
    nb::handle names = keyword_names.get_or_make([] { return nb::make_tuple(py::interned("historical")); });
    PyObject* args[] = {renderer.ptr(), msg.ptr(), historical ? Py_True : Py_False};
    PyObject* result = PyObject_VectorcallMethod(py::interned("render_message").ptr(), args, 2, names.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

void render_historical(DriverState& s, nb::handle msg, nb::handle msg_type) {
    try {
        render_message(s.renderer, msg, true);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        show_message_failure("display", msg_type, e);
    }
}

// Shows a live message and, when it asks the user, collects and sends the answers; the loop takes
// no further message meanwhile.
Task<void> show_and_answer(StatePtr s, nb::object msg, nb::object msg_type) {
    nb::object ask_request = nb::none();
    try {
        ask_request = render_message(s->renderer, msg, false);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        show_message_failure("display", msg_type, e);
    }
    msg.reset();
    if (ask_request.is_none()) co_return;
    InterruptOrFailure answer;
    try {
        QuestionTakesKeyboard question_has_the_keyboard(*s);
        co_await prompt_and_answer(s->console, ask_request, s->client, nb::bool_(s->non_interactive),
                                   nb::cast<nb::str>(default_freeform_answer(*s)),
                                   nb::bool_(s->non_interactive && s->plain_output));
    } catch (nb::python_error& e) {
        // Ctrl+C at a question's line prompt: no answer goes out; the press counts as one.
        answer.take(e);
    }
    if (answer.interrupted) s->handle_sigint();
    if (answer.failure) show_message_failure("answer", msg_type, *answer.failure);
}

// One message; returns false when the loop must end.
Task<bool> handle_message(StatePtr s, nb::object msg) {
    RawType type(py::get(msg, wire::key::kType));
    nb::handle msg_type = type.raw;
    if (type.exact == MessageType::kMetadata) {
        apply_binding(*s, msg);
        co_return true;
    }
    if (type.exact == MessageType::kConfig) {
        if (py::truthy(s->cfg["explicit_thread_id"]))
            s->emit_session_notice(
                build_resume_drift_notice(msg, s->cfg["scenario"], s->cfg["language"], s->cfg["config_payload"]), true);
        co_return true;
    }
    if (type.exact == MessageType::kTopicMessage) record_topic(*s, msg);
    if (!py::is_dict(msg)) raise(PyExc_TypeError, "msg must be a dict");
    const MessageRoles roles = message_roles(msg, msg_type, s->plain_output);
    const bool ends_turn = type.terminal() || is_idle_turn_state(type, msg);

    // "resume_complete" is the border, and the client's word of a lost connection belongs to no
    // turn: both are live. Every other message is read by the border's rule.
    Reading reading{.answer = true};
    if (type.exact != MessageType::kResumeComplete && type.exact != MessageType::kConnectionError) {
        const bool replayed = s->replaying();
        reading = s->border.message(message_kind(*s, type, msg, ends_turn, roles.user_visible_output), loop_time());
        if (replayed) remember_replayed_user_text(*s, type, msg);
        if (reading.ends_replay) {
            s->cancel_replay_idle_release();
            s->release_prompt_after_replay();
        }
    }
    // A live message of the conversation shows the connection carries it (reconnect_budget.hpp).
    if (!reading.history &&
        carries_the_conversation(wire::normalize_message_type(type.raw, py::interned("")).type, msg))
        s->reconnect_budget.carried();
    if (reading.history) {
        s->arm_replay_idle_release();
        render_historical(*s, msg, msg_type);
    } else {
        if (roles.completion_activity) {
            s->saw_completion_activity = true;
            s->last_activity_ts = loop_time();
        }
        if (roles.user_visible_output && reading.answer) s->saw_user_visible_output = true;
        co_await show_and_answer(s, msg, nb::borrow(msg_type));
    }

    // The border of a replay; the line of a lost connection waits for the next one's replay.
    if (type.exact == MessageType::kResumeComplete && s->replay_gate != ReplayGate::kConnectionLost) {
        s->cancel_replay_idle_release();
        s->release_prompt_after_replay();
        s->binding_notice_pending = false;
    }
    // A lost connection always ends the turn. An interactive session's turn also ends at the history's
    // turn end: its wait has no time-out, and what comes after is shown as it comes. Only the one-shot
    // query's turn stays open through the history, since its answer is the run's outcome.
    const bool history_ends_the_turn = ends_turn && !s->one_shot_run();
    if (reading.ends_query_turn || history_ends_the_turn || type.exact == MessageType::kConnectionError)
        s->end_turn(type.exact == MessageType::kConnectionError);
    if (type.exact == MessageType::kConnectionError) {
        // The one-shot run reports the loss itself (a cut turn is its failure; a loss after the
        // turn's end is nothing); no reconnect is announced, since none would be used.
        if (s->one_shot_query_sent) {
            s->turn_in_progress = false;
            note_lost_connection(*s, msg);
            co_return false;
        }
        co_return co_await recover_connection(s, std::move(msg));
    }
    co_return true;
}

}  // namespace

void DriverState::end_turn(bool connection_lost) {
    // A loss after the turn already ended (the service closing after "complete") does not make that
    // turn a failed one. The turn's end sets the event, which is cleared before its query goes out;
    // so a loss that finds it clear cut the turn, even one whose send has not yet been marked done.
    if (!connection_lost)
        turn_ended_by_connection_error = false;
    else if (turn_in_progress || !event_is_set(query_complete_event))
        turn_ended_by_connection_error = true;
    turn_in_progress = false;
    query_complete_event.attr("set")();
}

namespace {
// How many messages the loop knows are waiting in `queue`: what `qsize` said, less those taken since.
// The driver is the queue's only reader, so the count holds until it runs out.
struct KnownQueued {
    nb::object queue;
    std::size_t count = 0;
};

// The next message: taken at once while some are queued (what `get` does then, without making and
// running a coroutine per message), awaited with `get` when the queue is empty. The queue is asked
// for its size once per run of queued messages rather than once per message.
Task<nb::object> next_message(nb::object queue, KnownQueued& known) {
    if (!known.queue.is(queue)) known = {queue, 0};
    if (known.count == 0) known.count = nb::cast<std::size_t>(queue.attr("qsize")());
    if (known.count > 0) {
        --known.count;
        try {
            co_return queue.attr("get_nowait")();
        } catch (nb::python_error& e) {
            // Someone else took from the queue: wait as for an empty one.
            if (!e.matches(py::import("asyncio").attr("QueueEmpty"))) throw;
            known.count = 0;
        }
    }
    co_return co_await py_await(queue.attr("get")());
}
}  // namespace

Task<void> receive_loop(StatePtr s) {
    KnownQueued known;
    while (!event_is_set(s->stop_event)) {
        nb::object msg = co_await next_message(s->client.attr("incoming_queue"), known);
        if (s->exit_scheduled) co_return;  // the process is ending: nothing more is shown
        if (!co_await handle_message(s, std::move(msg))) co_return;
    }
}

}  // namespace cli::helm_desk::driver
