/*
 * Answers one ask request from the agent and sends the answers back through the client.
 * prompt_and_answer tries the inline toolkit form first, but only in an interactive run that shows
 * output, on a terminal the seams report as interactive with ANSI and Unicode support, with colour
 * not turned off on the console, and only if the toolkit components load. The form's keys act on
 * an AskNavigator held as a Python object. When the form is skipped or ends with None, line
 * prompts ask each question in turn, or fill in answers on their own in non-interactive runs. In
 * every case the answers go out with the request's message id.
 */
#include "cli/helm_desk/ui/ask_flows.hpp"

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/ui/ask_model.hpp"
#include "cli/helm_desk/ui/console_text.hpp"
#include "cli/helm_desk/ui/inline_form.hpp"
#include "cli/helm_desk/ui/toolkit.hpp"

namespace cli::helm_desk {

namespace {

// Only EOFError counts here: choice_reply and free_form_reply turn it into a default answer, and
// any other error propagates.
bool is_eof(const nb::python_error& e) { return e.matches(PyExc_EOFError); }

// The holder is the Python object wrapping the navigator, so every key handler and the fragment
// renderer read and change the same state.
AskNavigator& navigator_of(nb::handle holder) { return nb::cast<AskNavigator&>(holder); }

// Keys of the question form; each handler changes the navigator and redraws.
nb::object ask_form_bindings(nb::handle key_bindings_class, nb::object holder) {
    nb::object bindings = key_bindings_class();
    // Binds one key to a navigator action followed by a redraw. The handler captures the holder by
    // value, so the bindings keep the navigator alive.
    auto on = [&](const char* key, void (*action)(AskNavigator&)) {
        bind_key(bindings, key, key_handler([holder, action](nb::handle event) {
                     action(navigator_of(holder));
                     redraw(event);
                 }));
    };
    // Left and right wrap around the list of questions, and up and down wrap around the current
    // question's options.
    on("left", [](AskNavigator& n) { n.move_question(-1); });
    on("right", [](AskNavigator& n) { n.move_question(1); });
    on("up", [](AskNavigator& n) { n.move_option(-1); });
    on("down", [](AskNavigator& n) { n.move_option(1); });
    on("tab", [](AskNavigator& n) { n.toggle_custom_mode(); });
    // Shift+Tab and Escape share one handler that leaves custom typing. The navigator ignores it
    // on a question with no options.
    nb::object leave_custom = key_handler([holder](nb::handle event) {
        navigator_of(holder).cancel_custom_mode();
        redraw(event);
    });
    bind_key(bindings, "s-tab", leave_custom);
    bind_key(bindings, "escape", leave_custom);
    on("backspace", [](AskNavigator& n) { n.backspace_custom_text(); });
    // accept_current returns None while questions remain unanswered, so the form redraws on the
    // next one. Otherwise the app exits with the answers dict as its result.
    bind_key(bindings, "enter", key_handler([holder](nb::handle event) {
                 nb::object result = navigator_of(holder).accept_current();
                 if (result.is_none()) return redraw(event);
                 event.attr("app").attr("exit")(nb::arg("result") = result);
             }));
    // Ctrl+C exits with None, which prompt_and_answer treats as a cancelled form, and the line
    // prompts then ask instead.
    bind_key(bindings, "c-c",
             key_handler([](nb::handle event) { event.attr("app").attr("exit")(nb::arg("result") = nb::none()); }));
    // Typed characters count only while typing a custom answer: on a question with choices the
    // user presses Tab first.
    bind_key(bindings, "<any>", key_handler([holder](nb::handle event) {
                 AskNavigator& navigator = navigator_of(holder);
                 if (!navigator.custom_mode) return;
                 nb::object data = event.attr("data");
                 // Empty data and non-printable key data are dropped, so only printable text
                 // reaches the custom answer.
                 if (!py::truthy(data) || !nb::cast<bool>(data.attr("isprintable")())) return;
                 navigator.append_custom_text(nb::str(data));
                 redraw(event);
             }));
    return bindings;
}

// An empty reply or EOF picks option 1. A number from 1 to the label count returns that label, and
// any other reply is sent as typed; with three labels, "2" returns the second label and "7"
// returns "7".
nb::object choice_reply(nb::handle labels) {
    nb::object reply;
    try {
        reply = py::strip(ask_line(nb::str("Your answer"), nb::str("1")));
    } catch (nb::python_error& e) {
        if (!is_eof(e)) throw;
        reply = nb::str("1");
    }
    if (!py::truthy(reply)) reply = nb::str("1");
    if (!nb::cast<bool>(reply.attr("isdigit")())) return reply;
    // Digits that int() cannot read (superscripts, for instance) are sent as typed.
    std::optional<long long> number = py::to_int(reply);
    if (number && *number >= 1 && *number <= static_cast<long long>(py::len(labels))) return labels[*number - 1];
    return reply;
}

// The question is shown as plain text without control characters. EOF is answered with the default
// free-form answer.
nb::object free_form_reply(nb::handle question_text, nb::handle default_answer) {
    try {
        return ask_line(text::plain_text(text::strip_control(question_text)));
    } catch (nb::python_error& e) {
        if (!is_eof(e)) throw;
        return nb::borrow(default_answer);
    }
}

}  // namespace

// Loading the toolkit components is tried last, only after the run flags, the terminal seams and
// the console have all allowed the form.
bool should_use_toolkit_ask_ui(nb::handle console, bool non_interactive, bool suppress_output) {
    if (non_interactive || suppress_output) return false;
    if (!py::truthy(seams::stdin_is_interactive()) || !py::truthy(seams::stdout_supports_ansi()) ||
        !py::truthy(seams::stdout_supports_unicode()))
        return false;
    if (nb::hasattr(console, "no_color") && py::truthy(console.attr("no_color"))) return false;
    return !load_ask_components().is_none();
}

// Returns None when the components are missing. Otherwise it returns the form's result: the
// answers dict once every question is accepted, or None on Ctrl+C.
Task<nb::object> answer_with_toolkit_form(nb::object ask_request, nb::str default_freeform_answer) {
    nb::object components = load_ask_components();
    if (components.is_none()) co_return nb::none();
    nb::object holder = nb::cast(AskNavigator(ask_request, default_freeform_answer));
    nb::object bindings = ask_form_bindings(components["KeyBindings"], holder);
    nb::object fragments = holder.attr("render_fragments");
    nb::object style = components["style"];
    // Clears the frame's references before awaiting, for the same reason given for the send in
    // prompt_and_answer. The handlers and fragments then keep the navigator alive.
    holder = ask_request = nb::object();
    co_return co_await run_inline_form(std::move(components), std::move(style), std::move(bindings),
                                       std::move(fragments), "Agent asked for input",
                                       /*erase_when_done=*/false);
}

// Each answer is chosen by two facts: whether the question has labels and whether the run is
// non-interactive. Non-interactive runs take the first label or the default free-form answer and
// only report it when output is not suppressed. Interactive runs print numbered options and read a
// choice, or read a free-form line.
Task<nb::object> answer_with_line_prompts(nb::object console, nb::object ask_request, bool non_interactive,
                                          nb::str default_freeform_answer, bool suppress_output) {
    nb::dict answers;
    if (!suppress_output)
        text::print_markup(console, nb::str("[bold cyan]Agent asked for input[/bold cyan] id=") +
                                        text::markup_safe(ask_request.attr("message_id")));
    for (nb::handle question : ask_request.attr("questions")) {
        nb::str text = question_text_of(question);
        nb::list labels = question_labels_of(question);
        nb::object answer;
        if (py::len(labels) && non_interactive) {
            answer = labels[0];
            if (!suppress_output)
                text::print_markup(console, nb::str("[dim]auto-selected[/dim] ") + text::markup_safe(text) +
                                                nb::str(": ") + text::markup_safe(answer));
        } else if (py::len(labels)) {
            text::print_markup(console, nb::str("\n[bold]") + text::markup_safe(text) + nb::str("[/bold]"));
            // Options are numbered from 1, which matches the range choice_reply maps back to
            // labels.
            long long number = 0;
            for (nb::handle label : labels)
                text::print_markup(console, nb::str("  {}. ").format(++number) + text::markup_safe(label));
            answer = choice_reply(labels);
        } else if (non_interactive) {
            answer = default_freeform_answer;
            if (!suppress_output)
                text::print_markup(console, nb::str("[dim]auto-filled[/dim] ") + text::markup_safe(text) +
                                                nb::str(": ") + text::markup_safe(default_freeform_answer));
        } else {
            answer = free_form_reply(text, default_freeform_answer);
        }
        // Answers are keyed by question text, so of two questions with the same text only the
        // later answer is kept.
        answers[text] = answer;
    }
    co_return answers;
}

// The flags arrive as Python objects and are read by their truthiness.
Task<void> prompt_and_answer(nb::object console, nb::object ask_request, nb::object client, nb::object non_interactive,
                             nb::str default_freeform_answer, nb::object suppress_output) {
    bool quiet_run = py::truthy(non_interactive);
    bool suppress = py::truthy(suppress_output);
    nb::object answers = nb::none();
    if (should_use_toolkit_ask_ui(console, quiet_run, suppress))
        answers = co_await answer_with_toolkit_form(ask_request, default_freeform_answer);
    // The form was not allowed, could not load or was cancelled: the line prompts ask.
    if (answers.is_none())
        answers = co_await answer_with_line_prompts(console, ask_request, quiet_run, default_freeform_answer, suppress);
    // The awaiter alone holds the send while suspended: it reaches back to this task, and a frame
    // local is a link the garbage collector cannot see.
    auto sending = py_await(client.attr("send_answer")(nb::arg("message_id") = ask_request.attr("message_id"),
                                                       nb::arg("answers") = answers));
    console = ask_request = client = answers = nb::object();
    co_await sending;
}

}  // namespace cli::helm_desk
