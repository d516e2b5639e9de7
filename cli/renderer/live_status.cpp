// The live status region and its animation thread "agent-thinking-sweep".
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

void StreamRenderer::set_live_status_enabled(nb::object enabled) {
    _live_status_enabled = PyObject_IsTrue(enabled.ptr()) == 1;
    if (!_live_status_enabled) _stop_thinking_status();
}
void StreamRenderer::_ensure_thinking_status() {}
void StreamRenderer::_stop_thinking_status() {
    _agent_thinking_active = false;
    _static_thinking_notice_visible = false;
}
nb::object StreamRenderer::_format_thinking_status_text() { return nb::none(); }
void StreamRenderer::_start_thinking_animation_loop() {}
void StreamRenderer::animate_loop(nb::object) {}

}  // namespace cli::renderer
