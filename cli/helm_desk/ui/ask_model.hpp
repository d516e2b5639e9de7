// The question form's model: which question is shown, the highlighted choice, free-form typing and
// the answered marks, rendered as toolkit fragments and resolved to the answers object.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

namespace cli::helm_desk {

namespace nb = nanobind;

// Makes the record AskPromptQuestionState in the module.
void define_ask_records(nb::module_& m);

// How a question object reads: its text ("" when missing or false) and the labels of its options
// (missing or false labels skipped). Values that are not mappings read as empty.
nb::str question_text_of(nb::handle question);
nb::list question_labels_of(nb::handle question);

class AskNavigator {
public:
    AskNavigator(nb::handle ask_request, nb::str default_freeform_answer);

    nb::object current() const;
    void move_question(long long delta);
    void move_option(long long delta);
    void toggle_custom_mode();
    void append_custom_text(nb::str value);
    void backspace_custom_text();
    void cancel_custom_mode();
    nb::str resolved_answer(nb::handle question) const;
    nb::object accept_current();
    nb::dict answers() const;
    std::optional<long long> next_unanswered_index(long long start) const;
    nb::list render_fragments() const;

    nb::object message_id;
    nb::str default_freeform_answer;
    nb::list questions;  // AskPromptQuestionState records, one per question, in request order
    long long current_index = 0;
    bool custom_mode = false;

    // Every host-object field, for the garbage collector (cli/common/collected.hpp).
    template <typename Visit>
    void visit_host_fields(Visit&& visit) {
        visit(message_id), visit(default_freeform_answer), visit(questions);
    }

private:
    bool has_questions() const;
    void restore_mode_of_current();
};

}  // namespace cli::helm_desk
