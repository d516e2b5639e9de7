// The collection plan's live region: drawn under the latest output and redrawn in place for every
// snapshot, erased when the turn ends.
//
// It may be up together with the live status. The console stacks live regions, draws them all
// through the bottom one and always takes the topmost one off when any of them stops. So the status
// (which stops and starts many times a turn) must sit above the plan: the plan region is put in and
// taken out while the status is off the stack, and the status goes back on top straight after.
// A status stacked on the plan has no redraw timer of its own, so the plan region redraws itself at
// the status's pace: that keeps the spinner turning and erases a stopped status at once.
#include "cli/common/host_lock.hpp"
#include "cli/common/py.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

namespace {

constexpr double kRedrawsPerSecond = 12.5;  // the live status spinner's own rate

// Runs `change` with the live status taken off the console for the time of it. Holding the
// thinking lock keeps the animation tick from drawing the status while it is off.
template <typename Change>
void with_status_lifted(StreamRenderer& r, Change&& change) {
    HostLockGuard hold(r._thinking_lock);
    nb::object status = r._thinking_status;
    if (!status.is_none()) status.attr("stop")();
    try {
        change();
    } catch (...) {
        if (!status.is_none()) status.attr("start")();
        throw;
    }
    if (!status.is_none()) status.attr("start")();
}

}  // namespace

void StreamRenderer::_update_collection_plan_live(nb::dict snapshot) {
    nb::object panel = _build_collection_plan_renderable(snapshot);
    if (!_collection_plan_live.is_none()) {
        _collection_plan_live.attr("update")(panel, nb::arg("refresh") = true);
        return;
    }
    nb::object live = py::import("rich.live").attr("Live")(
        panel, nb::arg("console") = console, nb::arg("auto_refresh") = true,
        nb::arg("refresh_per_second") = kRedrawsPerSecond, nb::arg("transient") = true);
    with_status_lifted(*this, [&] {
        _collection_plan_live = live;
        live.attr("start")();
        live.attr("refresh")();
    });
}

void StreamRenderer::_stop_collection_plan_live() {
    if (_collection_plan_live.is_none()) return;
    nb::object live = _collection_plan_live;
    // Cleared first, so a failed stop never leaves a stale region behind.
    _collection_plan_live = nb::none();
    with_status_lifted(*this, [&] { live.attr("stop")(); });
}

}  // namespace cli::renderer
