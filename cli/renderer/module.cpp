/*
 * Builds the renderer extension module: its own module-level bindings come first, then the
 * StreamRenderer class with the cli::collected option, whose core methods and event handlers are
 * bound onto that one class in two passes.
 */
#include "cli/common/collected.hpp"
#include "cli/common/module_entry.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace nb = nanobind;

CLI_MODULE(renderer, m) {
    cli::renderer::bind_renderer_module(m);
    nb::class_<cli::renderer::StreamRenderer> cls(m, "StreamRenderer", cli::collected<cli::renderer::StreamRenderer>(),
                                                  "Render websocket messages with type-aware formatting.");
    cli::renderer::bind_stream_renderer_core(cls);
    cli::renderer::bind_stream_renderer_events(cls);
}
