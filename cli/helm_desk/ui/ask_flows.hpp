// Answering the agent's questions: the inline framed form for an interactive user on a capable
// terminal, line prompts otherwise (or after the form was cancelled), automatic answers in
// non-interactive runs; the answers then go out in one answer frame.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

// [prompt_and_answer]
Task<void> prompt_and_answer(nb::object console, nb::object ask_request, nb::object client, nb::object non_interactive,
                             nb::str default_freeform_answer, nb::object suppress_output);

// [_should_use_prompt_toolkit_ask_ui]
bool should_use_toolkit_ask_ui(nb::handle console, bool non_interactive, bool suppress_output);

// [_prompt_and_answer_with_prompt_toolkit] The answers object, or None (toolkit missing, Ctrl+C).
Task<nb::object> answer_with_toolkit_form(nb::object ask_request, nb::str default_freeform_answer);

// [_prompt_and_answer_with_basic_input] Blocks the loop thread while it asks.
Task<nb::object> answer_with_line_prompts(nb::object console, nb::object ask_request, bool non_interactive,
                                          nb::str default_freeform_answer, bool suppress_output);

}  // namespace cli::helm_desk
