// render_message: one entry for every agent message, routed by its normalised type.
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

nb::str normalize_message_type(nb::handle raw_type) {
    if (PyObject_IsTrue(raw_type.ptr()) != 1) return nb::str("_unknown");
    return nb::str(raw_type);
}
nb::object StreamRenderer::render_message(nb::dict, bool) { return nb::none(); }
bool StreamRenderer::_should_start_live_status(nb::str, nb::dict) const { return false; }
bool StreamRenderer::_should_flush_historical_asks_before(nb::str, nb::dict) const { return true; }

}  // namespace cli::renderer
