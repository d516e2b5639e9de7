// Module-level state of `cli.renderer`: constants, the AskPromptRequest record and what the module
// takes from `cli.output_drops` when it loads. The objects live in the module's dict; the handles
// below borrow them from there for C++ callers.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::renderer {

namespace nb = nanobind;

inline constexpr const char* kRenderProfileTerminal = "terminal";
inline constexpr const char* kRenderProfileIm = "im";

// Fills the module dict; raises ImportError when `cli.output_drops` cannot be loaded.
void init_module_level(nb::module_& m);

nb::handle ask_prompt_request_type();   // AskPromptRequest
nb::handle write_output_drops_fn();     // cli.output_drops.write_output_drops
nb::handle format_generated_line_fn();  // cli.output_drops.format_generated_line

}  // namespace cli::renderer
