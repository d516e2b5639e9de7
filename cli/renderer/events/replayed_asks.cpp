// Asks replayed from history: every message of one question merged into one state, held until
// the replay shows later output, then shown once in its final form.
#include <string>

#include "cli/common/py.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/renderer/events/asks.hpp"
#include "cli/renderer/events/support.hpp"
#include "cli/renderer/render_output.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

namespace {

// Builds an ask-status message so a replayed final state goes through the same status rendering as
// a live one; detail_key is "error" or "answer".
nb::dict status_message(nb::str status, nb::str message_id, const char* detail_key, nb::handle detail) {
    nb::dict msg;
    msg[wire::key::kType] = wire::type::kAskMessage;
    msg[wire::key::kStatus] = status;
    msg[wire::key::kMessageId] = message_id;
    msg[detail_key] = detail;
    return msg;
}

}  // namespace

// Run before a replay: it clears held ask states and the set of answers already shown, so each
// replay merges its questions from scratch.
void StreamRenderer::begin_historical_replay() {
    _pending_historical_asks = nb::dict();
    _rendered_ask_answers = nb::set();
}

// Held states are shown once each, in the order they were first recorded, since dict values keep
// insertion order.
void StreamRenderer::flush_pending_historical_asks() {
    if (py::len(_pending_historical_asks) == 0) return;
    nb::list pending(_pending_historical_asks.values());
    // Cleared before rendering, so a second flush during rendering finds nothing and shows no
    // state twice.
    _pending_historical_asks = nb::dict();  // emptied before anything is shown
    for (nb::handle state : pending) _render_historical_ask_state(nb::borrow<nb::dict>(state));
}

// Later non-empty fields overwrite earlier ones and answers merge per question; empty or None
// inputs leave the held value as it is.
void StreamRenderer::_record_historical_ask_state(nb::str message_id, nb::list questions, nb::dict answers,
                                                  nb::str status, nb::object answer, nb::object error) {
    // A message without an id is keyed by the held count: with two states already held it becomes
    // "_historical_ask_3".
    nb::str key = py::len(message_id)
                      ? message_id
                      : py::text("_historical_ask_" + std::to_string(py::len(_pending_historical_asks) + 1));
    nb::dict state;
    // The state is borrowed from the held dict, so the edits below change the held state in place.
    if (_pending_historical_asks.contains(key)) {
        state = nb::borrow<nb::dict>(_pending_historical_asks[key]);
    } else {
        state["message_id"] = key;
        state["questions"] = nb::list();
        state["answers"] = nb::dict();
        state["status"] = nb::str("");
        state["answer"] = nb::str("");
        state["error"] = nb::none();
        _pending_historical_asks[key] = state;
    }
    if (py::len(questions)) state["questions"] = questions;
    if (py::len(answers)) {
        nb::object merged = state["answers"];
        for (auto [question, value] : answers) {
            // Pairs with a None side are skipped. Both sides become strings, so a later answer to
            // the same question replaces the earlier one.
            if (question.is_none() || value.is_none()) continue;
            merged[py::str(question)] = py::str(value);
        }
    }
    nb::str normalized_status = py::lower(py::strip(status));
    if (py::len(normalized_status)) state["status"] = normalized_status;
    // Only a non-blank string replaces the held answer.
    if (py::is_str(answer) && !py::is_blank(answer)) state["answer"] = answer;
    if (py::truthy(error)) state["error"] = error;
}

// One final form is chosen in order: the answers (followed by the error when the ask failed), else
// the failure status, else the "answered" status with its single answer, else the unanswered
// prompt. A state with none of these shows nothing.
void StreamRenderer::_render_historical_ask_state(nb::dict item) {
    nb::str message_id = py::str_or(py::get(item, "message_id"));
    nb::object answers = py::get(item, "answers");
    nb::str status = py::str_or(py::get(item, "status"));
    nb::list questions = ask_question_list(py::get(item, "questions"));
    const std::string word = py::utf8(status);
    const bool failure = word == "failed" || word == "error";

    if (py::is_dict(answers) && py::len(answers)) {
        _render_ask_answers(message_id, nb::borrow<nb::dict>(answers));
        if (failure) _render_ask_message_status(status_message(status, message_id, "error", py::get(item, "error")));
        return;
    }
    if (failure) {
        _render_ask_message_status(status_message(status, message_id, "error", py::get(item, "error")));
        return;
    }
    if (word == "answered") {
        _render_ask_message_status(status_message(status, message_id, "answer", py::get(item, "answer")));
        return;
    }
    if (py::len(questions)) _render_historical_ask_prompt(message_id, questions);
}

// The panel lists the id in dim, then each question in bold ("header: question" when there is a
// header) with its numbered options, such as "  1. Yes" and "  2. No".
void StreamRenderer::_render_historical_ask_prompt(nb::str message_id, nb::list questions) {
    if (_plain_output) return;
    RichLine body;
    bool any_line = false;
    auto start_line = [&] {
        if (any_line) body.newline();
        any_line = true;
    };
    if (py::len(message_id)) {
        start_line();
        body.text(py::text("id=" + py::utf8(message_id)), "dim");
    }
    for (nb::handle question : questions) {
        nb::str header = py::strip(py::str_or(py::get(question, "header")));
        nb::str text = py::strip(py::str_or(py::get(question, "question")));
        if (py::len(text)) {
            // Together with start_line this adds a blank line before every question except one
            // that opens the panel.
            if (any_line) start_line();  // an empty line before each question
            start_line();
            const std::string title = py::len(header) ? py::utf8(header) + ": " + py::utf8(text) : py::utf8(text);
            body.text(py::text(title), "bold");
        }
        // Numbering restarts at 1 for each question, and options are listed even when the question
        // text is empty.
        long number = 0;
        for (const nb::str& label : ask_option_labels(question)) {
            start_line();
            body.markup("  " + std::to_string(++number) + ". ").text(label);
        }
    }
    print_renderable(console, panel_class()(body.get(), nb::arg("title") = "Agent asked for input",
                                            nb::arg("border_style") = "cyan"));
}

}  // namespace cli::renderer
