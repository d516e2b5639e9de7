// Live ask messages: the status line of an ask that no longer waits, the plain prompt text of one
// that does, and the "Selected answers" panel, shown once per message id and answer set.
#include "cli/renderer/events/asks.hpp"

#include <string>

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/renderer/events/support.hpp"
#include "cli/renderer/render_output.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

// Only truthy labels are kept. For example, options [{"label":"A"},{"label":""},{}] give just
// ["A"].
std::vector<nb::str> ask_option_labels(nb::handle question) {
    std::vector<nb::str> labels;
    nb::object options = py::get(question, "options");
    if (!py::is_list(options)) return labels;
    for (nb::handle option : nb::borrow<nb::list>(options)) {
        nb::object label = py::get(option, "label");
        if (py::truthy(label)) labels.push_back(py::str(label));
    }
    return labels;
}

nb::list ask_question_list(nb::handle value) { return py::is_list(value) ? nb::list(value) : nb::list(); }

void StreamRenderer::_render_ask_message_status(nb::dict msg) {
    // A missing status reads as "unknown". It is held as a std::string so that the branches below
    // compare it with literals.
    const std::string status = py::utf8(py::str_or(py::get(msg, wire::key::kStatus), "unknown"));
    nb::str message_id = py::str_or(py::get(msg, wire::key::kMessageId));
    nb::object answer = py::get(msg, "answer");
    nb::object error = py::get(msg, "error");
    const bool has_id = py::len(message_id) != 0;

    // An answered ask in plain IM output prints nothing at all.
    if (_plain_output && _is_im_profile() && status == "answered") return;
    // Filtered for plain output, so a terminal that cannot show the marks never fails the line.
    auto line = [this] { return RichLine(this); };
    // Appends " id=<id>" only when the id is non-empty. The failed line below writes "id=" without
    // this check.
    auto with_suffix = [&](RichLine& l) {
        if (has_id) l.markup(" id=").text(message_id);
        return l.get();
    };
    // The answer's dim preview shows only when the answer is non-blank text.
    if (status == "answered") {
        print_renderable(console, with_suffix(line().markup("[green]✓ answer submitted[/green]")));
        if (py::is_str(answer) && !py::is_blank(answer)) print_renderable(console, dim_preview_row(*this, answer));
        return;
    }
    if (status == "failed") {
        // Without error text, the detail falls back to "ask_message failed".
        nb::str detail = py::str_or(error, "ask_message failed");
        print_renderable(console, line().markup("[red]✗ ask_message failed[/red] id=").text(message_id).get());
        print_renderable(console, dim_preview_row(*this, detail));
        return;
    }
    // Any other status, such as "running", prints as "ask_message status=running" with the id
    // suffix.
    print_renderable(console,
                     with_suffix(line().markup("[dim]ask_message status=[/dim]").text(py::text(status), "dim")));
}

void StreamRenderer::_render_ask_prompt(nb::dict msg) {
    if (!_plain_output) return;
    nb::str message_id = py::str_or(py::get(msg, wire::key::kMessageId));
    nb::list questions = ask_question_list(py::get(msg, "questions"));
    auto print_line = [this](const std::string& line) {
        print_verbatim(console, _safe_text(text::strip_control(py::text(line))));
    };
    print_line("Need user input.");
    if (py::len(message_id)) print_line("message_id=" + py::utf8(message_id));
    // Numbering starts at 1. A question with no text is named by its number, so an empty second
    // question prints "Q2: Question 2".
    long number = 0;
    for (nb::handle question : questions) {
        ++number;
        nb::object raw_text = py::get(question, "question");
        const std::string text = py::truthy(raw_text) ? py::utf8(raw_text) : "Question " + std::to_string(number);
        print_line("Q" + std::to_string(number) + ": " + text);
        std::vector<nb::str> labels = ask_option_labels(question);
        if (labels.empty()) continue;
        std::string joined;
        // Labels are joined with " | ", so ["Yes","No"] gives "Options: Yes | No". A question with
        // no labels prints no Options line.
        for (size_t i = 0; i < labels.size(); ++i) joined += (i ? " | " : "") + py::utf8(labels[i]);
        print_line("Options: " + joined);
    }
}

void StreamRenderer::_render_ask_answers(nb::str message_id, nb::dict answers) {
    nb::dict normalized;
    // Pairs with a None question or answer are dropped. Both sides become strings, so an answer of
    // 3 and an answer of "3" yield the same dedupe key.
    for (auto [question, answer] : answers) {
        if (question.is_none() || answer.is_none()) continue;
        normalized[py::str(question)] = py::str(answer);
    }
    // When no pair remains, nothing is recorded and nothing is shown.
    if (py::len(normalized) == 0) return;

    // Canonical form: keys sorted at every level, so "answers" comes before "message_id".
    nb::dict sorted_answers;
    // sorted() over a dict yields its keys, so sorted_answers holds the same pairs in key order.
    for (nb::handle question : nb::list(py::import("builtins").attr("sorted")(normalized)))
        sorted_answers[question] = normalized[question];
    nb::dict canonical;
    canonical["answers"] = sorted_answers;
    canonical["message_id"] = message_id;
    // The key pairs the id with the canonical JSON. The same answers in any order show once per
    // id, while changed answers show again.
    nb::tuple dedupe_key = nb::make_tuple(message_id, json_line(canonical));
    if (_rendered_ask_answers.contains(dedupe_key)) return;
    // The set is recorded before the plain-output return, so plain output marks it as seen too.
    _rendered_ask_answers.add(dedupe_key);
    if (_plain_output) return;

    RichLine body;
    bool first = true;
    // The dim id line comes first. Each question follows in bold on its own line, with its answer
    // indented two spaces beneath it.
    if (py::len(message_id)) {
        body.text(py::text("id=" + py::utf8(message_id)), "dim");
        first = false;
    }
    for (auto [question, answer] : normalized) {
        if (!first) body.newline();
        first = false;
        body.text(question, "bold").newline().markup("  ").text(answer);
    }
    print_renderable(
        console, panel_class()(body.get(), nb::arg("title") = "Selected answers", nb::arg("border_style") = "green"));
}

}  // namespace cli::renderer
