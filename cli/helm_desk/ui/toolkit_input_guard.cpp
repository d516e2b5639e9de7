#include "cli/helm_desk/ui/toolkit_input_guard.hpp"

#include "cli/common/console_io.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/undo_guard.hpp"

namespace cli::helm_desk {

namespace {

nb::object running_app() { return py::import("prompt_toolkit.application").attr("get_app")(); }

nb::object condition(bool (*holds)()) {
    return py::import("prompt_toolkit.filters").attr("Condition")(nb::cpp_function([holds]() { return holds(); }));
}

bool mouse_unasked() { return !py::truthy(running_app().attr("mouse_support")()); }
bool cursor_position_unasked() { return !py::truthy(running_app().attr("output").attr("responds_to_cpr")); }

void drop_report(nb::handle kind, bool (*unasked)(), nb::handle key_bindings) {
    nb::object ignore = nb::cpp_function([](nb::handle) {}, nb::arg("event"));
    nb::object keep_no_undo = nb::cpp_function([](nb::handle) { return false; }, nb::arg("event"));
    key_bindings.attr("add")(kind, nb::arg("filter") = condition(unasked),
                             nb::arg("save_before") = keep_no_undo)(ignore);
}

// The error a loop exception context names, in one line: its type and text (the context's message
// when it holds no exception).
nb::str error_line(nb::handle context) {
    nb::object exc = context.attr("get")("exception");
    nb::object text;
    if (exc.is_none()) {
        text = context.attr("get")("message", "");
    } else {
        nb::object type_name = exc.type().attr("__name__");
        nb::str said = error_text(exc);
        text = said.equal(type_name) ? nb::object(said) : nb::object(type_name + nb::str(": ") + said);
    }
    nb::str whole = py::str(text);
    return nb::borrow<nb::str>(nb::str(" ").attr("join")(whole.attr("split")()));
}

// The application draws itself again below the error's line; when that drawing fails too, it
// cannot go on (each error would set it aside and fail to draw again): the failure ends it, and its
// caller meets the error as it meets any the application ends with.
void end_unless_drawn_again(nb::handle app, nb::handle shown) {
    if (py::truthy(shown.attr("cancelled")())) return;
    nb::object failure = shown.attr("exception")();
    if (failure.is_none() || !py::truthy(app.attr("is_running")) || py::truthy(app.attr("is_done"))) return;
    app.attr("exit")(nb::arg("exception") = failure);
}

void show_loop_error(nb::handle, nb::handle context) {
    best_effort([&] {
        nb::object line = nb::str("ignored an error at the prompt: ") + error_line(context);
        nb::object app = running_app();
        // Printed with the application set aside and drawn again below the line.
        nb::object shown = py::import("prompt_toolkit.application").attr("run_in_terminal")(nb::cpp_function([line]() {
            console_io::warn(line);
        }));
        shown.attr("add_done_callback")(
            nb::cpp_function([app](nb::handle done) { end_unless_drawn_again(app, done); }, nb::arg("shown")));
    });
}

constexpr const char* kPasteEnd = "\x1b[201~";

// The toolkit's flush of `input`, after ending a paste still open in its parser by feeding it the
// end marker. Whether a paste is open is the parser's own state (not a public name): a release
// without it leaves pastes as the toolkit holds them, and a test pins the behaviour.
nb::object flush_ending_paste(nb::handle input) {
    nb::object parser = input.attr("vt100_parser");
    if (py::truthy(nb::getattr(parser, "_in_bracketed_paste", nb::bool_(false)))) parser.attr("feed")(kPasteEnd);
    return input.type().attr("flush_keys")(input);
}

}  // namespace

void end_pastes_when_quiet(nb::handle input) {
    // Only the terminal's own reader has a parser that holds pastes; an input set up already keeps its flush.
    if (!nb::hasattr(input, "vt100_parser") ||
        nb::borrow<nb::dict>(nb::getattr(input, "__dict__")).contains("flush_keys"))
        return;
    // The input holds its flush: a weak link, so that the pair is no cycle the garbage collector cannot see.
    nb::object input_ref = py::import("weakref").attr("ref")(input);
    input.attr("flush_keys") = nb::cpp_function([input_ref]() -> nb::object {
        nb::object held = input_ref();
        return held.is_none() ? nb::object(nb::list()) : flush_ending_paste(held);
    });
}

void drop_unasked_reports(nb::handle key_bindings) {
    nb::handle keys = py::import("prompt_toolkit.keys").attr("Keys");
    drop_report(keys.attr("Vt100MouseEvent"), &mouse_unasked, key_bindings);
    drop_report(keys.attr("CPRResponse"), &cursor_position_unasked, key_bindings);
}

nb::object take_loop_errors() {
    nb::object loop = py::import("asyncio").attr("get_running_loop")();
    nb::object previous = loop.attr("get_exception_handler")();
    loop.attr("set_exception_handler")(nb::cpp_function(&show_loop_error, nb::arg("loop"), nb::arg("context")));
    return previous;
}

void give_loop_errors_back(nb::handle taken) {
    undo_quietly([&] { py::import("asyncio").attr("get_running_loop")().attr("set_exception_handler")(taken); });
}

}  // namespace cli::helm_desk
