// The prompt line's texts: thread label, toolbar, formatted texts, the slash-command table and its
// completer class.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::helm_desk {

namespace nb = nanobind;

// Makes the records InteractivePromptState and SlashCommandSpec in the module.
void define_prompt_line_records(nb::module_& m);
// A new InteractivePromptState record.
nb::object new_interactive_prompt_state(nb::handle language, nb::handle thread_id, nb::handle pending_attachment_count,
                                        bool hide_session_details);

nb::str short_thread_label(nb::handle thread_id, bool hide_session_details);  // [_short_thread_label]
nb::str interactive_placeholder();                                            // [_build_interactive_placeholder]
nb::list slash_command_specs();                                               // [_build_slash_command_specs]
nb::str interactive_toolbar(nb::handle state);                                // [_build_interactive_toolbar]

// One-pair formatted texts, a new list each call.
nb::list prompt_message();                            // [_build_prompt_message]
nb::list prompt_placeholder_formatted();              // [_build_prompt_placeholder_formatted]
nb::list prompt_toolbar_formatted(nb::handle state);  // [_build_prompt_toolbar_formatted]

// The toolkit's terminal reader takes a read that fails for one a signal interrupted and tries again
// when the terminal is next readable: a terminal that fails every read (EIO, in a background job
// whose terminal has gone to another job) would keep the prompt up for good, in raw mode. The
// reader of `session`'s input is given a first look at each read: a read of no bytes that fails
// closes the input, so the prompt ends with EOFError, and the failure is kept for
// terminal_read_failure. Returns that reader; none when the toolkit reads no POSIX terminal.
nb::object watch_terminal_reads(nb::handle session);
// The OSError that closed `reader`'s input (watch_terminal_reads), or none.
nb::object terminal_read_failure(nb::handle reader);

// A new class `_SlashCommandCompleter` deriving from the toolkit's `completer_base`; its
// get_completions offers the rows of `specs` as `completion_class` objects.
nb::object make_slash_completer_class(nb::handle completer_base, nb::object specs, nb::object completion_class);

}  // namespace cli::helm_desk
