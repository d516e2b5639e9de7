/*
 * Holds the state of the inline question form. define_ask_records has to run at module init before
 * any AskNavigator is made, because the constructor builds one AskPromptQuestionState record per
 * question from the kept type. The navigator keeps the current question index and whether the user
 * is typing a custom answer. Each question's selection, typed text and answered flag live on its
 * record. Key handlers change this state, render_fragments turns it into styled text, and
 * accept_current returns the answers dict once every question is answered.
 */
#include "cli/helm_desk/ui/ask_model.hpp"

#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/records.hpp"
#include "cli/helm_desk/front/front.hpp"

namespace cli::helm_desk {

namespace {

// AskPromptQuestionState, made once at module init and kept (cli/common/kept.hpp).
Kept g_question_state_type;

// Gives a remainder that is never negative for a positive count, so moving back from the first
// item wraps to the last: floor_mod(0 - 1, 3) is 2. Every caller passes a count above zero.
long long floor_mod(long long value, long long count) {
    long long r = value % count;
    return r < 0 ? r + count : r;
}

// A question without labels can only be answered with typed text.
bool is_free_form(nb::handle state) { return py::len(state.attr("labels")) == 0; }

bool flag(nb::handle state, const char* name) { return py::truthy(state.attr(name)); }

// A selected_index that cannot be read as an integer counts as 0.
long long index_of(nb::handle state) { return py::to_int(state.attr("selected_index")).value_or(0); }

// Fragments are (style, text) tuples, the formatted-text form the toolkit renders.
void append(nb::list& fragments, const char* style, nb::handle text) { fragments.append(nb::make_tuple(style, text)); }

}  // namespace

// The constructor passes question_text and labels positionally, and the other fields start at
// their defaults.
void define_ask_records(nb::module_& m) {
    g_question_state_type.keep(make_record(m, "AskPromptQuestionState",
                                           "One question of the inline form: its options and the answer so far.",
                                           {{"question_text"},
                                            {"labels"},
                                            {"selected_index", nb::int_(0)},
                                            {"custom_text", nb::str("")},
                                            {"use_custom_text", nb::bool_(false)},
                                            {"answered", nb::bool_(false)}}));
}

nb::str question_text_of(nb::handle question) { return py::str_or(py::get(question, "question")); }

// Options that are neither a list nor a tuple give no labels. Options with a falsy label are
// skipped, so a label's index can differ from its option's index.
nb::list question_labels_of(nb::handle question) {
    nb::list labels;
    nb::object options = py::get(question, "options");
    if (!py::is_list(options) && !nb::isinstance<nb::tuple>(options)) return labels;
    for (nb::handle option : options) {
        nb::object label = py::get(option, "label");
        if (py::truthy(label)) labels.append(py::str(label));
    }
    return labels;
}

AskNavigator::AskNavigator(nb::handle ask_request, nb::str default_answer)
    : message_id(ask_request.attr("message_id")), default_freeform_answer(std::move(default_answer)) {
    nb::handle state_class = g_question_state_type.get();
    for (nb::handle question : ask_request.attr("questions"))
        questions.append(state_class(question_text_of(question), question_labels_of(question)));
    // A first question without options starts in custom mode, since typing is its only way to be
    // answered.
    custom_mode = has_questions() && is_free_form(questions[0]);
}

bool AskNavigator::has_questions() const { return py::len(questions) > 0; }

nb::object AskNavigator::current() const {
    if (!has_questions()) return nb::none();
    return questions[current_index];
}

// Custom mode is set per question: it is on when the question was accepted with typed text or has
// no options.
void AskNavigator::restore_mode_of_current() {
    nb::object q = current();
    custom_mode = flag(q, "use_custom_text") || is_free_form(q);
}

void AskNavigator::move_question(long long delta) {
    if (!has_questions()) return;
    // With three questions, moving right from index 2 wraps to 0.
    current_index = floor_mod(current_index + delta, static_cast<long long>(py::len(questions)));
    restore_mode_of_current();
}

void AskNavigator::move_option(long long delta) {
    // While typing a custom answer, the arrows leave the selection unchanged.
    if (!has_questions() || custom_mode) return;
    nb::object q = current();
    if (is_free_form(q)) return;
    long long count = static_cast<long long>(py::len(q.attr("labels")));
    q.attr("selected_index") = floor_mod(index_of(q) + delta, count);
}

void AskNavigator::toggle_custom_mode() {
    if (!has_questions()) return;
    nb::object q = current();
    // A question without options stays in custom mode.
    if (is_free_form(q)) {
        custom_mode = true;
        return;
    }
    custom_mode = !custom_mode;
    // Leaving custom mode also clears use_custom_text, so the selected option becomes the answer
    // again.
    if (!custom_mode) q.attr("use_custom_text") = false;
}

// Typing turns custom mode on. The form's handler calls this only while custom mode is already on.
void AskNavigator::append_custom_text(nb::str value) {
    if (!has_questions()) return;
    custom_mode = true;
    nb::object q = current();
    q.attr("custom_text") = q.attr("custom_text") + value;
}

void AskNavigator::backspace_custom_text() {
    if (!has_questions() || !custom_mode) return;
    nb::object q = current();
    nb::object text = q.attr("custom_text");
    if (py::len(text) == 0) return;
    // The [:-1] slice removes the last character.
    q.attr("custom_text") = text[nb::slice(nb::none(), nb::int_(-1), nb::none())];
}

void AskNavigator::cancel_custom_mode() {
    if (!has_questions()) return;
    // A free-form question keeps custom mode, since there is no option to return to.
    if (!is_free_form(current())) custom_mode = false;
}

// Typed text answers when it was chosen or when there are no options, and text that is empty after
// stripping falls back to the default free-form answer. Otherwise the label at selected_index
// answers.
nb::str AskNavigator::resolved_answer(nb::handle q) const {
    if (flag(q, "use_custom_text") || is_free_form(q)) {
        nb::str typed = py::strip(q.attr("custom_text"));
        return py::len(typed) ? typed : default_freeform_answer;
    }
    return py::str(q.attr("labels")[q.attr("selected_index")]);
}

nb::object AskNavigator::accept_current() {
    // With nothing to ask, Enter completes the form with no answers.
    if (!has_questions()) return answers();
    nb::object q = current();
    // Accepting records which mode answered. Custom mode sets use_custom_text; otherwise it is
    // cleared, except on free-form questions, which resolve to typed text anyway.
    if (custom_mode)
        q.attr("use_custom_text") = true;
    else if (!is_free_form(q))
        q.attr("use_custom_text") = false;
    q.attr("answered") = true;
    // The search starts after the current question and wraps, so a skipped question comes back:
    // with three questions, accepting Q3 while Q1 is unanswered moves to Q1. Once all are
    // answered, the dict is returned.
    std::optional<long long> next = next_unanswered_index(current_index + 1);
    if (!next) return answers();
    current_index = *next;
    restore_mode_of_current();
    return nb::none();
}

nb::dict AskNavigator::answers() const {
    nb::dict out;
    for (nb::handle q : questions) {
        nb::object text = q.attr("question_text");
        // Questions with empty text are left out of the answers.
        if (!py::truthy(text)) continue;
        out[text] = resolved_answer(q);
    }
    return out;
}

std::optional<long long> AskNavigator::next_unanswered_index(long long start) const {
    long long count = static_cast<long long>(py::len(questions));
    for (long long k = 0; k < count; ++k) {
        long long i = floor_mod(start + k, count);
        if (!flag(questions[i], "answered")) return i;
    }
    return std::nullopt;
}

nb::list AskNavigator::render_fragments() const {
    nb::list out;
    if (!has_questions()) {
        append(out, "", nb::str("No questions."));
        return out;
    }
    append(out, "class:ask-title", nb::str("Need input · ") + py::str(message_id) + nb::str("\n"));
    append(out, "class:ask-hint",
           nb::str("Use ↑↓ to choose • ←→ to switch • Enter to confirm • Tab custom answer\n\n"));
    long long count = static_cast<long long>(py::len(questions));
    for (long long i = 0; i < count; ++i) {
        bool is_current = i == current_index;
        // An answered question shows a check wherever it is; otherwise a filled dot marks the
        // current question.
        const char* marker = flag(questions[i], "answered") ? "✓" : (is_current ? "●" : "○");
        append(out, is_current ? "class:ask-tab-current" : "class:ask-tab", nb::str(" {} Q{} ").format(marker, i + 1));
    }
    append(out, "", nb::str("\n\n"));
    nb::object q = current();
    append(out, "class:ask-question", q.attr("question_text") + nb::str("\n"));
    if (is_free_form(q)) {
        append(out, "class:ask-hint", nb::str(" Free-form answer required\n"));
    } else {
        long long selected = index_of(q);
        long long j = 0;
        for (nb::handle label : q.attr("labels")) {
            // No option is highlighted while a custom answer is being typed.
            bool chosen = j++ == selected && !custom_mode;
            append(out, chosen ? "class:ask-option-selected" : "class:ask-option",
                   nb::str(chosen ? " ❯ ◉ {}\n" : "   ○ {}\n").format(label));
        }
    }
    if (custom_mode) {
        append(out, "", nb::str("\n"));
        append(out, "class:ask-custom-label", nb::str("Custom answer: "));
        append(out, "class:ask-custom-text", q.attr("custom_text"));
        append(out, "class:ask-custom-cursor", nb::str("▌"));
        append(out, "", nb::str("\n"));
    } else if (!is_free_form(q)) {
        append(out, "", nb::str("\n"));
        append(out, "class:ask-hint", nb::str("Tab to type a custom answer for this question\n"));
    }
    return out;
}

}  // namespace cli::helm_desk
