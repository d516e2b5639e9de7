/*
 * Runs the framed inline form shared by the question prompt and the session picker. `bind_key`,
 * `key_handler` and `redraw` let flows attach C++ lambdas to toolkit key bindings that mutate a
 * navigator and request a redraw. `run_inline_form` wraps the fragments callable in a control,
 * window, frame and layout, starts the Application asynchronously, and awaits its exit value. Loop
 * error handling is taken before the run and given back afterwards on both the success and the
 * failure path.
 */
#include "cli/helm_desk/ui/inline_form.hpp"

#include <exception>
#include <utility>

#include "cli/common/text.hpp"
#include "cli/helm_desk/ui/toolkit_input_guard.hpp"

namespace cli::helm_desk {

void bind_key(nb::handle bindings, const char* key, nb::handle handler) { bindings.attr("add")(key)(handler); }

nb::object key_handler(std::function<void(nb::handle event)> action) {
    // The action is moved into the `cpp_function`'s capture, so the handler owns it for as long as
    // the toolkit keeps the binding.
    return nb::cpp_function([action = std::move(action)](nb::handle event) { action(event); }, nb::arg("event"));
}

void redraw(nb::handle event) { event.attr("app").attr("invalidate")(); }

Task<nb::object> run_inline_form(nb::object components, nb::object style, nb::object bindings, nb::object fragments,
                                 const char* title, bool erase_when_done) {
    // The toolkit shows control characters visibly by itself (^[), but not the bidirectional ones:
    // the (style, text) pairs are drawn with those removed.
    nb::object shown_fragments = nb::cpp_function([fragments]() {
        nb::list shown;
        // The fragments callable is invoked again on every redraw, so bidirectional controls are
        // stripped from the navigator's current text each time rather than once.
        for (nb::handle fragment : fragments())
            shown.append(nb::make_tuple(fragment[0], text::strip_bidi_controls(fragment[1])));
        return shown;
    });
    nb::object control = components["FormattedTextControl"](shown_fragments);
    nb::object body = components["Window"](nb::arg("content") = control, nb::arg("wrap_lines") = true,
                                           nb::arg("always_hide_cursor") = true);
    nb::object frame = components["Frame"](nb::arg("body") = body, nb::arg("title") = title);
    nb::object layout = components["Layout"](components["HSplit"](nb::make_tuple(frame)));
    drop_unasked_reports(bindings);
    nb::dict options;
    options["layout"] = layout;
    options["key_bindings"] = bindings;
    options["style"] = style;
    options["full_screen"] = false;
    options["mouse_support"] = false;
    if (erase_when_done) options["erase_when_done"] = true;
    nb::object app = components["Application"](**options);
    end_pastes_when_quiet(app.attr("input"));
    nb::object loop_errors = take_loop_errors();
    // Only the awaiter holds the running form: it reaches back to this task through the app's future.
    auto running =
        py_await(app.attr("run_async")(nb::arg("handle_sigint") = false, nb::arg("set_exception_handler") = false));
    // Clearing the locals before suspending means this coroutine frame holds no reference to the
    // app, layout or callables while the form runs.
    app = control = body = frame = layout = bindings = fragments = shown_fragments = components = nb::object();
    nb::object result;
    // A failure is held rather than propagated at once so that `give_loop_errors_back` runs before
    // the exception is rethrown.
    std::exception_ptr failure;
    try {
        result = co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    give_loop_errors_back(loop_errors);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace cli::helm_desk
