/*
 * Lets the user pick a saved session. `pick_saved_session` lists up to 20 sessions, first scoped
 * by endpoint and user and then unscoped. It tries the inline picker form and falls back to a
 * printed numbered list with a line prompt whenever the form yields nothing. The form's key
 * handlers all share one `PickerNavigator` wrapped as a Python object; they mutate it, then redraw
 * or exit the app with the highlighted thread id or None.
 */
#include "cli/helm_desk/ui/picker_flows.hpp"

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/ui/console_text.hpp"
#include "cli/helm_desk/ui/inline_form.hpp"
#include "cli/helm_desk/ui/picker_model.hpp"
#include "cli/helm_desk/ui/toolkit.hpp"

namespace cli::helm_desk {

namespace {

constexpr int kPickerLimit = 20;

// `holder` wraps a `PickerNavigator`, and each handler casts back to it by reference, so every key
// acts on the same navigator state.
PickerNavigator& navigator_of(nb::handle holder) { return nb::cast<PickerNavigator&>(holder); }

nb::object picker_bindings(nb::handle key_bindings_class, nb::object holder) {
    nb::object bindings = key_bindings_class();
    // Each handler captures the holder object by value, which keeps the navigator alive as long as
    // the bindings are.
    bind_key(bindings, "up", key_handler([holder](nb::handle event) {
                 navigator_of(holder).move(-1);
                 redraw(event);
             }));
    bind_key(bindings, "down", key_handler([holder](nb::handle event) {
                 navigator_of(holder).move(1);
                 redraw(event);
             }));
    bind_key(bindings, "backspace", key_handler([holder](nb::handle event) {
                 navigator_of(holder).backspace_filter();
                 redraw(event);
             }));
    bind_key(bindings, "enter", key_handler([holder](nb::handle event) {
                 event.attr("app").attr("exit")(nb::arg("result") = navigator_of(holder).current_thread_id());
             }));
    // Escape and Ctrl+C share one handler that exits with None. In `pick_saved_session` that
    // result leads to the numbered list, not straight out.
    nb::object cancel =
        key_handler([](nb::handle event) { event.attr("app").attr("exit")(nb::arg("result") = nb::none()); });
    bind_key(bindings, "escape", cancel);
    bind_key(bindings, "c-c", cancel);
    // Catch-all key: empty or non-printable key data is ignored, and anything else is appended to
    // the search text.
    bind_key(bindings, "<any>", key_handler([holder](nb::handle event) {
                 nb::object data = event.attr("data");
                 if (!py::truthy(data) || !nb::cast<bool>(data.attr("isprintable")())) return;
                 navigator_of(holder).append_filter(nb::str(data));
                 redraw(event);
             }));
    return bindings;
}

// A session whose trimmed thread id is empty yields None, not an empty string.
nb::object listed_thread_id(nb::handle session) {
    nb::str id = trimmed_member_text(session, "thread_id");
    return py::len(id) ? nb::object(id) : nb::none();
}

// The numbered list and its prompt: a number, a listed thread id, or an empty line for the first.
nb::object pick_from_numbered_list(nb::handle console, nb::handle sessions) {
    text::print_markup(console, nb::str("[bold cyan]Resume a previous session[/bold cyan]"));
    text::print_markup(console, nb::str("[dim]Sort: Updated at[/dim]"));
    text::print_markup(console,
                       nb::str("[dim]Thread ID                              Updated at      Created at[/dim]"));
    // The count starts at zero and is pre-incremented, so the printed numbers start at 1, matching
    // the prompt's default of "1".
    long long number = 0;
    for (nb::handle session : sessions)
        text::print_markup(console,
                           nb::str("  {}. ").format(++number) + text::markup_safe(saved_session_label(session)));
    nb::str choice;
    try {
        // End of input at the prompt means no choice and returns None; any other error propagates.
        choice = py::strip(ask_line(nb::str("Resume session"), nb::str("1")));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_EOFError)) throw;
        return nb::none();
    }
    long long count = static_cast<long long>(py::len(sessions));
    // An empty reply picks the first session; the caller only gets here with a non-empty list. A
    // decimal reply such as "2" with five sessions picks `sessions[1]`. Out-of-range numbers such
    // as "0" or "9" fall through to the thread-id match below.
    if (!py::len(choice)) return listed_thread_id(sessions[0]);
    if (nb::cast<bool>(choice.attr("isdecimal")())) {
        std::optional<long long> n = py::to_int(choice);
        if (n && *n >= 1 && *n <= count) return listed_thread_id(sessions[*n - 1]);
    }
    // A reply that exactly equals a session's trimmed thread id returns that id; anything else
    // ends as None.
    for (nb::handle session : sessions) {
        nb::str id = trimmed_member_text(session, "thread_id");
        if (id.equal(choice)) return id;
    }
    return nb::none();
}

}  // namespace

// Each early None signals that the form can't be used, so the caller falls back to the numbered
// list.
Task<nb::object> pick_with_toolkit_form(nb::object sessions) {
    nb::object components = load_picker_components();
    if (components.is_none()) co_return nb::none();
    if (!py::truthy(seams::stdin_is_interactive()) || !py::truthy(seams::stdout_supports_ansi()) ||
        !py::truthy(seams::stdout_supports_unicode()))
        co_return nb::none();
    // The question form's components are loaded only for their style, which the picker reuses.
    nb::object ask_components = load_ask_components();
    if (ask_components.is_none()) co_return nb::none();
    nb::object holder = nb::cast(PickerNavigator(sessions));
    // Sessions without a thread id are dropped by the navigator's constructor, so a list made only
    // of those ends here with None.
    if (!py::len(navigator_of(holder).entries)) co_return nb::none();
    nb::object bindings = picker_bindings(components["KeyBindings"], holder);
    nb::object fragments = holder.attr("render_fragments");
    nb::object style = ask_components["style"];
    // References not needed by the form are dropped before the await, so the suspended frame holds
    // only what `run_inline_form` receives.
    holder = ask_components = sessions = nb::object();
    co_return co_await run_inline_form(std::move(components), std::move(style), std::move(bindings),
                                       std::move(fragments), "Resume", /*erase_when_done=*/true);
}

Task<nb::object> pick_saved_session(nb::object console, nb::object thread_shelf, nb::str endpoint, nb::object user_id) {
    nb::object sessions = thread_shelf.attr("list_sessions")(
        nb::arg("endpoint") = endpoint, nb::arg("user_id") = user_id, nb::arg("limit") = kPickerLimit);
    // When the scoped listing comes back empty, the shelf is asked again with only the limit.
    if (!py::truthy(sessions)) sessions = thread_shelf.attr("list_sessions")(nb::arg("limit") = kPickerLimit);
    if (!py::truthy(sessions)) {
        print_console_notice(console, nb::str("No saved sessions found."), nb::str("yellow"));
        co_return nb::none();
    }
    // The shelf is released before suspending, since only `sessions` is used from here on.
    thread_shelf = nb::object();
    nb::object chosen = co_await pick_with_toolkit_form(sessions);
    if (py::truthy(chosen)) co_return chosen;
    co_return pick_from_numbered_list(console, sessions);
}

}  // namespace cli::helm_desk
