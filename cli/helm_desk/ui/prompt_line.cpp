#include "cli/helm_desk/ui/prompt_line.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/records.hpp"
#include "cli/common/runtime_class.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/front/front.hpp"

namespace cli::helm_desk {

namespace {

// The records of the prompt line, made once at module init and kept (cli/common/kept.hpp).
Kept g_prompt_state_type;
Kept g_slash_spec_type;

struct SlashRow {
    const char* insert_text;
    const char* display_text;
    const char* description;
};

// Menu order. A trailing blank in the insert text lets the user type the argument at once.
constexpr SlashRow kSlashRows[] = {
    {"/help", "/help", "show available commands"},
    {"/new", "/new", "open a fresh session"},
    {"/resume ", "/resume <thread_id>", "resume a specific thread"},
    {"/thread", "/thread", "show current thread id"},
    {"/attach ", "/attach <path>", "queue a local attachment"},
    {"/attachments", "/attachments", "list queued attachments"},
    {"/detach ", "/detach <index|all>", "remove queued attachments"},
    {"/clear", "/clear", "clear terminal output"},
    {"/interrupt", "/interrupt", "interrupt the running turn"},
    {"/upgrade", "/upgrade", "upgrade the CLI"},
    {"/thinking", "/thinking", "list cached thinking blocks"},
    {"/exit", "/exit", "exit the shell"},
};

constexpr size_t kThreadLabelMax = 12;

nb::list one_pair(const char* style, nb::handle text) {
    nb::list out;
    out.append(nb::make_tuple(style, text));
    return out;
}

// The rows to offer for the text before the cursor. Nothing once the cursor has left the command
// word: accepting a row would replace only the word's length before the cursor and so rewrite
// the argument being typed.
nb::list matching_completions(nb::handle document, nb::handle specs, nb::handle completion_class) {
    nb::list found;
    nb::object typed = document.attr("text_before_cursor").attr("lstrip")();
    if (!nb::cast<bool>(typed.attr("startswith")("/"))) return found;
    nb::list words = nb::borrow<nb::list>(typed.attr("split")());
    nb::object token = words[0];
    if (py::len(token) != py::len(typed)) return found;
    long long start = -static_cast<long long>(py::len(token));
    for (nb::handle command : specs) {
        nb::object insert = command.attr("insert_text");
        if (!nb::cast<bool>(insert.attr("strip")().attr("startswith")(token))) continue;
        found.append(completion_class(nb::arg("text") = insert, nb::arg("start_position") = start,
                                      nb::arg("display") = command.attr("display_text"),
                                      nb::arg("display_meta") = command.attr("description")));
    }
    return found;
}

constexpr char kReadFailure[] = "read_failure";

// `reader.read(count)` after a read of no bytes, which never waits and takes no input, yet fails as a
// real read would. A read that fails that way is the end of the input.
nb::object read_unless_failing(nb::handle reader, nb::handle count, nb::handle base_read) {
    if (!py::truthy(reader.attr("closed"))) {
        try {
            py::import("os").attr("read")(reader.attr("stdin_fd"), 0);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e) || !e.matches(PyExc_OSError) || e.matches(PyExc_BlockingIOError)) throw;
            reader.attr(kReadFailure) = e.value();
            reader.attr("closed") = true;
            return nb::str("");
        }
    }
    return base_read(reader, count);
}

// A subclass of the toolkit's reader whose read is read_unless_failing; made once.
nb::handle failure_keeping_reader_class(nb::handle reader_base) {
    static Kept made;
    return made.get_or_make([&] {
        nb::object base_read = reader_base.attr("read");
        nb::dict body;
        body["read"] = nb::cpp_function(
            [base_read](nb::handle self, nb::handle count) { return read_unless_failing(self, count, base_read); },
            nb::is_method(), nb::name("read"), nb::arg("count") = 1024);
        body[kReadFailure] = nb::none();
        return runtime_class::make("_FailureKeepingReader", nb::make_tuple(reader_base), body,
                                   "The toolkit's terminal reader, ending the input when the terminal fails a read.");
    });
}

}  // namespace

nb::object watch_terminal_reads(nb::handle session) {
    nb::object reader = nb::getattr(session.attr("input"), "stdin_reader", nb::none());
    if (reader.is_none()) return nb::none();
    nb::object reader_base = nb::module_::import_("prompt_toolkit.input.posix_utils").attr("PosixStdinReader");
    if (!nb::isinstance(reader, reader_base)) return nb::none();
    nb::handle watching = failure_keeping_reader_class(reader_base);
    // Made for the toolkit as first loaded: a toolkit loaded afresh since is left reading as it does.
    if (!py::truthy(py::import("builtins").attr("issubclass")(watching, reader_base))) return nb::none();
    // The same reader, with its decoder state, reading through the subclass from now on.
    if (!nb::isinstance(reader, watching)) reader.attr("__class__") = watching;
    return reader;
}

nb::object terminal_read_failure(nb::handle reader) {
    if (reader.is_none()) return nb::none();
    return nb::getattr(reader, kReadFailure, nb::none());
}

void define_prompt_line_records(nb::module_& m) {
    g_prompt_state_type.keep(make_record(
        m, "InteractivePromptState", "What the prompt line shows: language, session and attachments waiting.",
        {{"language"}, {"thread_id"}, {"pending_attachment_count"}, {"hide_session_details", nb::bool_(false)}}));
    g_slash_spec_type.keep(make_record(m, "SlashCommandSpec", "A slash command as the completion menu offers it.",
                                       {{"insert_text"}, {"display_text"}, {"description"}}, /*frozen=*/true));
}

nb::object new_interactive_prompt_state(nb::handle language, nb::handle thread_id, nb::handle pending_attachment_count,
                                        bool hide_session_details) {
    return g_prompt_state_type.get()(language, thread_id, pending_attachment_count, nb::bool_(hide_session_details));
}

nb::str short_thread_label(nb::handle thread_id, bool hide_session_details) {
    if (hide_session_details) return nb::str("(hidden)");
    if (!py::truthy(thread_id)) return nb::str("(awaiting metadata)");
    nb::str id = py::str(thread_id);
    if (py::len(id) <= kThreadLabelMax) return id;
    nb::object head = id[nb::slice(nb::none(), nb::int_(8), nb::none())];
    nb::object tail = id[nb::slice(nb::int_(-4), nb::none(), nb::none())];
    return nb::str(head + nb::str("...") + tail);
}

nb::str interactive_placeholder() { return nb::str("Ask Orvelo anything or type / for commands"); }

nb::list slash_command_specs() {
    nb::handle spec_class = g_slash_spec_type.get();
    nb::list specs;
    for (const SlashRow& row : kSlashRows) specs.append(spec_class(row.insert_text, row.display_text, row.description));
    return specs;
}

nb::str interactive_toolbar(nb::handle state) {
    nb::list pieces;
    nb::object language = state.attr("language");
    pieces.append(nb::str("language ") + py::str_or(language, "-"));
    bool hide = py::truthy(state.attr("hide_session_details"));
    pieces.append(nb::str("thread ") + short_thread_label(state.attr("thread_id"), hide));
    long long queued = py::to_int(state.attr("pending_attachment_count")).value_or(0);
    if (queued > 0) pieces.append(nb::str("attachments {} queued").format(queued));
    pieces.append(nb::str("type / for commands"));
    pieces.append(nb::str("/new fresh session"));
    return nb::borrow<nb::str>(nb::str(" | ").attr("join")(pieces));
}

nb::list prompt_message() { return one_pair("class:prompt", nb::str("> ")); }

nb::list prompt_placeholder_formatted() { return one_pair("class:placeholder", interactive_placeholder()); }

nb::list prompt_toolbar_formatted(nb::handle state) {
    // The toolkit shows control characters visibly by itself, but not the bidirectional ones.
    return one_pair("class:bottom-toolbar", text::strip_bidi_controls(interactive_toolbar(state)));
}

nb::object make_slash_completer_class(nb::handle completer_base, nb::object specs, nb::object completion_class) {
    nb::object get_completions = nb::cpp_function(
        [specs, completion_class](nb::handle, nb::handle document, nb::handle) {
            return matching_completions(document, specs, completion_class).attr("__iter__")();
        },
        nb::is_method(), nb::name("get_completions"), nb::arg("document"), nb::arg("complete_event").none());
    nb::dict body;
    body["get_completions"] = get_completions;
    return runtime_class::make("_SlashCommandCompleter", nb::make_tuple(completer_base), body,
                               "Offers the slash commands while the command word is typed.");
}

}  // namespace cli::helm_desk
