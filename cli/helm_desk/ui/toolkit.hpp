// Loading prompt_toolkit on first use. Every loader applies the CPR switch before it imports
// anything and gives None (silently) when the toolkit cannot be imported.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::helm_desk {

namespace nb = nanobind;

// [_configure_prompt_toolkit_runtime] Unless ORVELO_ENABLE_PROMPT_CPR is truthy, sets
// PROMPT_TOOLKIT_NO_CPR=1 when it is not set at all, so the toolkit sends no cursor-position requests.
void configure_prompt_toolkit_runtime();

// [_load_prompt_toolkit_components] {"PromptSession", "Completer", "Completion", "patch_stdout",
// "style"} for the prompt line, or None.
nb::object load_prompt_line_components();

// [_load_prompt_toolkit_ask_components] The form classes plus "style" (the ask style), or None.
nb::object load_ask_components();

// [_load_prompt_toolkit_session_picker_components] The form classes without a style, or None.
nb::object load_picker_components();

}  // namespace cli::helm_desk
