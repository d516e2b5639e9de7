// Banner, invocation errors, session notices and echoed session-block stripping.
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

void StreamRenderer::render_banner(nb::str, nb::object, nb::str, nb::object, nb::object) {}
void StreamRenderer::render_invocation_error(nb::str, nb::str, nb::object, nb::object) {}
void StreamRenderer::render_session_notice(nb::str, nb::object) {}
nb::str StreamRenderer::_strip_session_block(nb::str text) const { return text; }

}  // namespace cli::renderer
