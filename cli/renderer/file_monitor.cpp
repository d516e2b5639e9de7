// file_monitor messages: hand the payload to the artifact writer and announce each written file.
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

void StreamRenderer::_render_file_monitor(nb::dict) {}

}  // namespace cli::renderer
