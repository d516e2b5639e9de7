#include "cli/helm_desk/ui/shell_input.hpp"

#include <exception>
#include <memory>

#include "cli/common/errors.hpp"
#include "cli/common/main_thread_signals.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/common/undo_guard.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/ui/plain_line_reader.hpp"
#include "cli/helm_desk/ui/prompt_line.hpp"
#include "cli/helm_desk/ui/terminal_modes.hpp"
#include "cli/helm_desk/ui/toolkit_input_guard.hpp"

namespace cli::helm_desk {

namespace {

// The patch draws whatever is printed while the prompt waits (agent messages, reconnect notices)
// above the prompt line. Raw, so the console's own colour sequences are passed on instead of
// being shown as "?[33m"; service text reaches the console already stripped of control characters.
nb::object open_stdout_patch(nb::handle patch) { return patch(nb::arg("raw") = true); }

// Keys typed before the prompt line had the keyboard, fed to it one key per round of the loop, as
// typed: what a key starts in the background (the completions that typing opens) is done before
// the next key is taken, so Tab completes and Up/Down move in a menu as they do at a line already
// shown. Meanwhile the prompt does not read the terminal, so a key typed now comes after them.
// Once the line has ended (its Enter), the rest wait as the toolkit's typeahead for whoever reads
// next (the driver takes them back: held_keys.hpp).
struct HeldKeysFeed {
    nb::object app, input, keys, loop, fd;
    nb::object reader = nb::none();  // the prompt's own reader of the terminal, while it is paused
    size_t next = 0;

    bool line_open() const { return py::truthy(app.attr("is_running")) && !py::truthy(app.attr("is_done")); }

    // The toolkit's table of the readers it attached (not a public name): a release without it
    // keeps its reader attached, and a key typed meanwhile may come between the held ones. The
    // toolkit's version is bounded below its next minor release, and a test checks the table.
    static nb::object reader_table() {
        return nb::getattr(py::import("prompt_toolkit.input.vt100"), "_current_callbacks", nb::none());
    }

    void pause_reader() {
        nb::object callbacks = reader_table();
        if (callbacks.is_none()) return;
        reader = callbacks.attr("get")(nb::make_tuple(loop, fd), nb::none());
        if (!reader.is_none()) loop.attr("remove_reader")(fd);
    }

    // The prompt reads the terminal again unless it has ended (its own clean-up then detaches it).
    void resume_reader() {
        if (reader.is_none() || !line_open()) return;
        nb::object callbacks = reader_table();
        if (callbacks.attr("get")(nb::make_tuple(loop, fd), nb::none()).is(reader)) loop.attr("add_reader")(fd, reader);
        reader = nb::none();
    }

    void store_rest() {
        if (next >= py::len(keys)) return;
        nb::object rest = keys[nb::slice(nb::int_(next), nb::none(), nb::none())];
        next = py::len(keys);
        py::import("prompt_toolkit.input.typeahead").attr("store_typeahead")(input, rest);
    }
};

void feed_next_held_key(const std::shared_ptr<HeldKeysFeed>& feed) {
    // However this round ends, unless it schedules the next: the keys left wait, the prompt reads.
    UndoGuard finish([&] {
        feed->store_rest();
        feed->resume_reader();
    });
    if (feed->line_open() && feed->next < py::len(feed->keys)) {
        nb::object processor = feed->app.attr("key_processor");
        processor.attr("feed")(feed->keys[nb::int_(feed->next++)]);
        processor.attr("process_keys")();
    }
    if (feed->line_open() && feed->next < py::len(feed->keys)) {
        feed->loop.attr("call_soon")(nb::cpp_function([feed]() { feed_next_held_key(feed); }));
        finish.release();
    }
}

// The line holds text, never keys as bytes: whatever puts a control character or an escape
// sequence into it (Ctrl+Z, a quoted insert, a paste) has them taken out at once, as service prose
// is shown (text::strip_control_in_prose: line breaks, tabs and bidirectional marks stay), and a
// byte pasted that is not UTF-8 shows as U+FFFD, so that the line can go out as typed.
nb::str kept_text(nb::handle text) { return text::without_lone_surrogates(text::strip_control_in_prose(text)); }

void keep_controls_out(nb::handle buffer) {
    nb::str text = nb::borrow<nb::str>(buffer.attr("text"));
    nb::str kept = kept_text(text);
    if (kept.equal(text)) return;
    nb::object before_cursor = text[nb::slice(nb::none(), buffer.attr("cursor_position"), nb::none())];
    nb::object cursor = nb::int_(py::len(kept_text(before_cursor)));
    nb::object document = py::import("prompt_toolkit.document").attr("Document")(kept, cursor);
    buffer.attr("set_document")(document, nb::arg("bypass_readonly") = true);
}

// Takes the typeahead once the line's history has loaded, so that Up recalls there as it does at a
// line already shown: the toolkit itself takes it before it starts loading history. The history
// loads in a task that load_history_if_not_yet_loaded schedules; a callback scheduled after it
// runs after that task's first step, in which an in-memory history (the session's) loads whole.
// The callable holds the session weakly: a C++ capture is a link the garbage collector cannot see,
// and a failed prompt's traceback keeps the callable.
nb::object typeahead_after_history(nb::handle prompt_session) {
    nb::object session_ref = py::import("weakref").attr("ref")(prompt_session);
    return nb::cpp_function([session_ref]() {
        nb::object session = session_ref();
        if (session.is_none()) return;
        nb::object input = session.attr("input");
        nb::handle typeahead = py::import("prompt_toolkit.input.typeahead");
        nb::object keys = typeahead.attr("get_typeahead")(input);
        if (py::len(keys) == 0) return;
        session.attr("default_buffer").attr("load_history_if_not_yet_loaded")();
        auto feed = std::make_shared<HeldKeysFeed>();
        feed->app = session.attr("app");
        feed->input = input;
        feed->keys = keys;
        feed->loop = py::import("asyncio").attr("get_running_loop")();
        feed->fd = input.attr("fileno")();
        feed->loop.attr("call_soon")(nb::cpp_function([feed]() {
            if (feed->line_open()) feed->pause_reader();
            feed_next_held_key(feed);
        }));
    });
}

// The toolkit prompt inside the stdout patch; the patch is undone and the terminal's modes given
// back however the prompt ends.
Task<nb::object> read_toolkit_line(nb::object session, nb::object completer, nb::object patch, nb::object style,
                                   nb::object state) {
    nb::object modes = hold_terminal_modes(session.attr("input"));
    nb::object reader = watch_terminal_reads(session);
    nb::object context = open_stdout_patch(patch);
    {
        ThreadStartLeavingSignalsToMain leaving;  // the patch's flush thread
        context.attr("__enter__")();
    }
    nb::object loop_errors = take_loop_errors();
    nb::object line;
    std::exception_ptr failure;
    nb::object read_failure = nb::none();
    try {
        // Held by the awaiter only: the future's callbacks reach this task, and a frame local is a
        // link the garbage collector cannot see.
        auto prompting = py_await(session.attr("prompt_async")(
            nb::arg("pre_run") = typeahead_after_history(session), nb::arg("message") = prompt_message(),
            nb::arg("placeholder") = prompt_placeholder_formatted(),
            nb::arg("bottom_toolbar") = prompt_toolbar_formatted(state), nb::arg("completer") = completer,
            nb::arg("complete_while_typing") = true, nb::arg("style") = style, nb::arg("refresh_interval") = 0,
            nb::arg("mouse_support") = false, nb::arg("reserve_space_for_menu") = 8,
            // Ctrl+Z suspends the program here as it does while a turn runs (the terminal's signal).
            nb::arg("enable_suspend") = true,
            // The driver owns Ctrl+C: the toolkit must not install (and later remove) a loop handler.
            nb::arg("handle_sigint") = false,
            // A key handler's error is one line (take_loop_errors), not the toolkit's traceback.
            nb::arg("set_exception_handler") = false));
        session = nb::object();
        line = co_await prompting;
    } catch (nb::python_error& e) {
        // The toolkit ends the prompt as at the end of input when the terminal failed a read.
        if (e.matches(PyExc_EOFError)) read_failure = terminal_read_failure(reader);
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    reader.reset();
    give_loop_errors_back(loop_errors);
    context.attr("__exit__")(nb::none(), nb::none(), nb::none());
    give_terminal_modes_back(modes);
    raise_named_read_failure(read_failure);
    if (failure) std::rethrow_exception(failure);
    co_return line;
}

}  // namespace

ShellInput::ShellInput() {
    // Making a toolkit session already writes cursor sequences, and on a dumb terminal the toolkit
    // itself only echoes the typed text: the plain reader serves such a terminal.
    if (terminal_is_dumb()) return;
    nb::object parts = seams::load_prompt_toolkit_components();
    if (parts.is_none()) return;
    try {
        nb::list specs = slash_command_specs();
        nb::object completer_class = make_slash_completer_class(parts["Completer"], specs, parts["Completion"]);
        nb::object session = parts["PromptSession"]();
        nb::object own_bindings = py::import("prompt_toolkit.key_binding").attr("KeyBindings")();
        drop_unasked_reports(own_bindings);
        session.attr("key_bindings") = own_bindings;
        end_pastes_when_quiet(session.attr("app").attr("input"));
        session.attr("default_buffer")
            .attr("on_text_insert")
            .attr("add_handler")(nb::cpp_function(&keep_controls_out, nb::arg("buffer")));
        nb::object made_completer = completer_class();
        nb::object made_patch = parts["patch_stdout"];
        nb::object made_style = parts["style"];
        prompt_session = session;
        completer = made_completer;
        patch_stdout = made_patch;
        style = made_style;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        prompt_session = completer = patch_stdout = style = nb::none();
    }
}

bool ShellInput::uses_prompt_toolkit() const { return !prompt_session.is_none() && !patch_stdout.is_none(); }

nb::object ShellInput::stdout_patch_context() const {
    if (uses_prompt_toolkit()) return open_stdout_patch(patch_stdout);
    return py::import("contextlib").attr("nullcontext")();
}

void ShellInput::give_keys(nb::handle keys) const {
    if (!uses_prompt_toolkit() || py::len(keys) == 0) return;
    py::import("prompt_toolkit.input.typeahead").attr("store_typeahead")(prompt_session.attr("input"), keys);
}

nb::list ShellInput::take_back_keys() const {
    if (!uses_prompt_toolkit()) return nb::list();
    return nb::list(py::import("prompt_toolkit.input.typeahead").attr("get_typeahead")(prompt_session.attr("input")));
}

Task<nb::object> ShellInput::read_line(nb::object state) const {
    if (!uses_prompt_toolkit()) return read_plain_line();
    return read_toolkit_line(prompt_session, completer, patch_stdout, style, std::move(state));
}

}  // namespace cli::helm_desk
