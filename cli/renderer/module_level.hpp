// cli.renderer, the stream renderer: StreamRenderer turns the agent's messages into terminal output
// (stream_renderer.hpp). This header holds its module level: constants, the AskPromptRequest record
// and what the module takes from `cli.output_drops` when it loads.
//
// Seams: none. The module's own objects are held from load; the artifact writer's two functions are
// read from the `cli.output_drops` module object at each use (cli/common/seams.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace cli::renderer {

namespace nb = nanobind;

inline constexpr const char* kRenderProfileTerminal = "terminal";
inline constexpr const char* kRenderProfileIm = "im";

// Fills the module dict; raises ImportError when `cli.output_drops` cannot be loaded.
void init_module_level(nb::module_& m);

nb::handle ask_prompt_request_type();   // AskPromptRequest
nb::object write_output_drops_fn();     // cli.output_drops.write_output_drops
nb::object format_generated_line_fn();  // cli.output_drops.format_generated_line

}  // namespace cli::renderer
