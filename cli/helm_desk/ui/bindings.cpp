/*
 * Registers the UI layer's Python-facing names on a module. `bind_ui` is the single entry point,
 * and each anonymous-namespace helper binds one area: the question-form navigator, the session
 * picker, the shell input, the prompt-line builders, and the question and picker flows. The C++
 * navigators are exposed as classes whose fields become attributes, and the async C++ flows are
 * attached with `def_coroutine`. Flags that Python may pass as any object, including None, are
 * reduced with `py::truthy` inside small lambdas, so the C++ functions only ever receive a bool.
 */
#include "cli/helm_desk/bindings.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "cli/common/collected.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/ui/ask_flows.hpp"
#include "cli/helm_desk/ui/ask_model.hpp"
#include "cli/helm_desk/ui/picker_flows.hpp"
#include "cli/helm_desk/ui/picker_model.hpp"
#include "cli/helm_desk/ui/prompt_line.hpp"
#include "cli/helm_desk/ui/shell_input.hpp"
#include "cli/helm_desk/ui/toolkit.hpp"

namespace cli::helm_desk {

namespace {

// `hide_session_details` is accepted as any object, None included, and reduced with `py::truthy`,
// so `short_thread_label` only sees a bool.
void bind_prompt_line(nb::module_& m) {
    m.def(
        "_short_thread_label",
        [](nb::handle thread_id, nb::handle hide) { return short_thread_label(thread_id, py::truthy(hide)); },
        "The thread id as the prompt line shows it, hidden when session details are.", nb::arg("thread_id").none(),
        nb::kw_only(), nb::arg("hide_session_details").none());
    m.def("_build_interactive_placeholder", &interactive_placeholder, "The plain prompt's placeholder text.");
    m.def("_build_slash_command_specs", &slash_command_specs,
          "The slash commands, as SlashCommandSpec records, in menu order.");
    m.def("_build_interactive_toolbar", &interactive_toolbar, "The toolbar text under the prompt line for `state`.",
          nb::arg("state"));
    m.def("_build_prompt_message", &prompt_message, "The prompt line's prompt, as toolkit formatted text.");
    m.def("_build_prompt_placeholder_formatted", &prompt_placeholder_formatted,
          "The prompt line's placeholder, as toolkit formatted text.");
    m.def("_build_prompt_toolbar_formatted", &prompt_toolbar_formatted,
          "The toolbar for `state`, as toolkit formatted text.", nb::arg("state"));
    m.def("_load_prompt_toolkit_components", &load_prompt_line_components,
          "The toolkit classes of the prompt line, or None when prompt_toolkit cannot be loaded.");
    m.def("_configure_prompt_toolkit_runtime", &configure_prompt_toolkit_runtime,
          "Turns the toolkit's cursor-position requests off unless ORVELO_ENABLE_PROMPT_CPR is set.");
}

// `collected<AskNavigator>()` pairs with `visit_host_fields`, so the Python objects the navigator
// holds (`message_id`, the default answer and the question list) are reported to the garbage
// collector.
void bind_ask_model(nb::module_& m) {
    nb::class_<AskNavigator>(m, "AskPromptNavigator", collected<AskNavigator>(), "State of the inline question form.")
        .def(nb::init<nb::handle, nb::str>(), "A form for the questions of `ask_request`.", nb::arg("ask_request"),
             nb::kw_only(), nb::arg("default_freeform_answer"))
        .def_rw("message_id", &AskNavigator::message_id)
        .def_rw("default_freeform_answer", &AskNavigator::default_freeform_answer)
        .def_ro("questions", &AskNavigator::questions)
        .def_rw("current_index", &AskNavigator::current_index)
        .def_rw("custom_mode", &AskNavigator::custom_mode)
        .def_prop_ro("current", &AskNavigator::current, "The question shown (AskPromptQuestionState), or None.")
        .def("move_question", &AskNavigator::move_question, "Shows the question `delta` places away.", nb::arg("delta"))
        .def("move_option", &AskNavigator::move_option, "Highlights the option `delta` places away.", nb::arg("delta"))
        .def("toggle_custom_mode", &AskNavigator::toggle_custom_mode,
             "Switches between the options and typing a free-form answer.")
        .def("append_custom_text", &AskNavigator::append_custom_text, "Adds typed text to the free-form answer.",
             nb::arg("value"))
        .def("backspace_custom_text", &AskNavigator::backspace_custom_text,
             "Removes the last character of the free-form answer.")
        .def("cancel_custom_mode", &AskNavigator::cancel_custom_mode,
             "Leaves free-form typing, keeping the option chosen before.")
        .def("_resolved_answer", &AskNavigator::resolved_answer,
             "The answer a question stands at: its free-form text, chosen option or the default.", nb::arg("question"))
        .def("accept_current", &AskNavigator::accept_current,
             "Marks the current question answered and moves on; the answers when all are.")
        .def("answers", &AskNavigator::answers, "The answers object: question text to answer.")
        .def("_next_unanswered_index", &AskNavigator::next_unanswered_index,
             "The index of the next unanswered question from `start`, or None.", nb::kw_only(), nb::arg("start"))
        .def("render_fragments", &AskNavigator::render_fragments, "The form as toolkit formatted-text fragments.");
}

// `entries` can't be rebound from Python, while `filter_text` and `selected_index` are writable
// attributes that the picker's own methods also update.
void bind_picker_model(nb::module_& m) {
    nb::class_<PickerNavigator>(m, "SessionPickerNavigator", collected<PickerNavigator>(),
                                "State of the saved-session picker.")
        .def(nb::init<nb::handle>(), "A picker over the stored `sessions`.", nb::arg("sessions"))
        .def_ro("entries", &PickerNavigator::entries)
        .def_rw("filter_text", &PickerNavigator::filter_text)
        .def_rw("selected_index", &PickerNavigator::selected_index)
        .def("_filtered_entries", &PickerNavigator::filtered_entries, "The entries that match the search text.")
        .def("move", &PickerNavigator::move, "Highlights the row `delta` places away.", nb::arg("delta"))
        .def("append_filter", &PickerNavigator::append_filter, "Adds typed text to the search.", nb::arg("value"))
        .def("backspace_filter", &PickerNavigator::backspace_filter, "Removes the last character of the search.")
        .def("current_thread_id", &PickerNavigator::current_thread_id, "The thread id of the highlighted row, or None.")
        .def("render_fragments", &PickerNavigator::render_fragments, "The picker as toolkit formatted-text fragments.");
    // `value` accepts None; `format_relative_time` turns any falsy value into "-".
    m.def("_format_relative_time", &format_relative_time, "A stored time as an age, such as \"3 hours ago\".",
          nb::arg("value").none());
    m.def("_build_saved_session_label", &saved_session_label, "The numbered list's row for a stored session.",
          nb::arg("entry"));
}

void bind_shell_input(nb::module_& m) {
    // The class object is kept in a named variable because `read_line` is attached afterwards
    // through `def_coroutine` rather than chained with `.def`.
    nb::class_<ShellInput> shell_input(m, "InteractiveShellInput", collected<ShellInput>(),
                                       "TTY-aware prompt that falls back to built-in input() when unavailable.");
    shell_input.def(nb::init<>(), "Settles the mode once: the toolkit prompt when it can be used, else plain lines.")
        .def_ro("_prompt_session", &ShellInput::prompt_session)
        .def_ro("_completer", &ShellInput::completer)
        .def_ro("_patch_stdout", &ShellInput::patch_stdout)
        .def_ro("_style", &ShellInput::style)
        .def_prop_ro("uses_prompt_toolkit", &ShellInput::uses_prompt_toolkit,
                     "True when lines are read with the toolkit prompt.")
        .def("stdout_patch_context", &ShellInput::stdout_patch_context,
             "A context that keeps output above the prompt line while it is shown.");
    // `read_line` is bound as a coroutine method, and its `state` argument is keyword-only.
    def_coroutine(shell_input, "read_line", &ShellInput::read_line, "One line as typed; EOFError at end of input.",
                  nb::kw_only(), nb::arg("state"));
}

void bind_question_flows(nb::module_& m) {
    // `non_interactive` and `suppress_output` accept None and default to false.
    // `default_freeform_answer` falls back to a fixed default string when the caller gives none.
    def_coroutine(m, "prompt_and_answer", &prompt_and_answer,
                  "Asks the agent's questions and sends the answers in one answer frame.", nb::arg("console"),
                  nb::arg("ask_request"), nb::arg("client"), nb::kw_only(), nb::arg("non_interactive").none() = false,
                  nb::arg("default_freeform_answer") = "稍后提供", nb::arg("suppress_output").none() = false);
    m.def(
        "_should_use_prompt_toolkit_ask_ui",
        [](nb::handle console, nb::handle non_interactive, nb::handle suppress_output) {
            // Both flags are reduced to bools here, so Python may pass None for either.
            return should_use_toolkit_ask_ui(console, py::truthy(non_interactive), py::truthy(suppress_output));
        },
        "True when the questions are asked in the inline form.", nb::arg("console"), nb::kw_only(),
        nb::arg("non_interactive").none(), nb::arg("suppress_output").none());
    m.def("_load_prompt_toolkit_ask_components", &load_ask_components,
          "The toolkit classes of the question form, or None.");
    def_coroutine(m, "_prompt_and_answer_with_prompt_toolkit", &answer_with_toolkit_form,
                  "Answers the questions in the inline form; None when it cannot be shown or is cancelled.",
                  nb::arg("ask_request"), nb::kw_only(), nb::arg("default_freeform_answer"));
    def_coroutine(
        m, "_prompt_and_answer_with_basic_input",
        [](nb::object console, nb::object ask_request, nb::handle non_interactive, nb::str default_answer,
           nb::handle suppress_output) {
            // The lambda turns the flag handles into bools and moves the owned console, request
            // and default answer into the C++ flow.
            return answer_with_line_prompts(std::move(console), std::move(ask_request), py::truthy(non_interactive),
                                            std::move(default_answer), py::truthy(suppress_output));
        },
        "Answers the questions with line prompts; blocks the loop thread while it asks.", nb::arg("console"),
        nb::arg("ask_request"), nb::kw_only(), nb::arg("non_interactive").none(), nb::arg("default_freeform_answer"),
        nb::arg("suppress_output").none());
}

void bind_picker_flows(nb::module_& m) {
    // Every argument is keyword-only, and `user_id` may be None.
    def_coroutine(m, "_pick_saved_session", &pick_saved_session,
                  "The thread id the user picks among the stored sessions, or None.", nb::kw_only(), nb::arg("console"),
                  nb::arg("thread_shelf"), nb::arg("endpoint"), nb::arg("user_id").none());
    def_coroutine(m, "_pick_saved_session_with_prompt_toolkit", &pick_with_toolkit_form,
                  "The thread id chosen in the inline picker form, or None.", nb::arg("sessions"));
    m.def("_load_prompt_toolkit_session_picker_components", &load_picker_components,
          "The toolkit classes of the session picker form, or None.");
}

}  // namespace

void bind_ui(nb::module_& m) {
    // Types first, in declaration order; then the operations.
    define_prompt_line_records(m);
    define_ask_records(m);
    bind_ask_model(m);
    // `define_picker_records` stores the SessionPickerEntry type that `PickerNavigator`'s
    // constructor instantiates, so it has to run before any picker is built.
    define_picker_records(m);
    bind_picker_model(m);
    bind_shell_input(m);
    bind_prompt_line(m);
    bind_question_flows(m);
    bind_picker_flows(m);
}

}  // namespace cli::helm_desk
