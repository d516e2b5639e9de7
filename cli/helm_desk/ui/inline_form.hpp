// The inline framed form both the question prompt and the session picker run: a window drawing a
// navigator's fragments inside a titled frame, run below the output (not full screen, no mouse).
#pragma once

#include <functional>

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

// Binds `handler(event)` to `key` on a toolkit KeyBindings object.
void bind_key(nb::handle bindings, const char* key, nb::handle handler);

// A key handler made from C++ (the toolkit passes the key event).
nb::object key_handler(std::function<void(nb::handle event)> action);

// `event.app.invalidate()`: redraw the form.
void redraw(nb::handle event);

// Builds the form from `components` (the loaded toolkit classes) around `fragments` (a callable
// the text control calls at each redraw) and awaits it; the result is what a key handler passed
// to `event.app.exit`. The toolkit never takes over SIGINT: that handler belongs to the driver.
// `fragments` gives (style, text) pairs; their texts are drawn without bidirectional controls.
Task<nb::object> run_inline_form(nb::object components, nb::object style, nb::object bindings, nb::object fragments,
                                 const char* title, bool erase_when_done);

}  // namespace cli::helm_desk
