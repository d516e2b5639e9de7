// Output held back to the end of a turn, and the slash-command help.
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

void StreamRenderer::flush_deferred_output() {}
void StreamRenderer::render_help() {}

}  // namespace cli::renderer
