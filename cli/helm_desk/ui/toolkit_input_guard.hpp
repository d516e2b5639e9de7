// What every toolkit application the program runs (the prompt line, the question form, the session
// picker) does with terminal input that is not a key: a report it never asked the terminal for is
// dropped, and an error that still escapes a key handler is one line, never a traceback.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::helm_desk {

namespace nb = nanobind;

// Adds to a toolkit KeyBindings object the bindings that drop mouse reports while the running
// application has no mouse support, and cursor-position reports while its output never asks for
// them. The terminal sends neither then: whatever the toolkit's parser takes for one is a colour
// sequence pasted without paste markers, or a report another program left the terminal sending,
// and the toolkit's own handlers would act on it (a click, a resize of the room below the prompt)
// or fail on it. The bindings outrank the toolkit's defaults, which still serve an application
// that asked for reports.
void drop_unasked_reports(nb::handle key_bindings);

// Makes a paste on the toolkit input `input` end when the input goes quiet (the toolkit's flush on
// its escape timeout) if its end marker has not come by then: the toolkit would otherwise hold every
// key after a paste start whose end never comes (a terminal cut off mid-paste, a start typed by
// hand), Enter and Ctrl+D included, and the user could not leave. What is held goes in as the paste;
// the keys after it are typed. Installed once per input, for every application that reads it.
// Limit: a paste whose parts arrive further apart than the escape timeout ends at the first pause,
// and the rest is read as typed keys.
void end_pastes_when_quiet(nb::handle input);

// The running loop's exception handler while a toolkit application runs, in place of the toolkit's
// own (a traceback, then a wait for Enter that eats the next key): "orvelo: " and one line naming
// the error, shown above the application. The application goes on reading keys. Returns the
// handler it replaced. When the application cannot draw itself again after the line, that failure
// ends it, for its caller to meet (limit: the line, shown first, still says the error was ignored).
nb::object take_loop_errors();
// Gives the running loop back the handler take_loop_errors replaced. Best effort.
void give_loop_errors_back(nb::handle taken);

}  // namespace cli::helm_desk
