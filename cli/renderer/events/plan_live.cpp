// The collection plan's live region: drawn under the latest output and redrawn in place for every
// snapshot, erased when the turn ends.
//
// It may be up together with the live status. The console stacks live regions, draws them all
// through the bottom one and always takes the topmost one off when any of them stops. So the status
// (which stops and starts many times a turn) must sit above the plan: the plan region is put in and
// taken out while the status is off the stack, and the status goes back on top straight after.
// A status stacked on the plan has no redraw timer of its own, so the plan region redraws itself at
// the status's pace: that keeps the spinner turning and erases a stopped status at once.
//
// A region goes back on the console as a new one, never by restarting the one taken off: a
// restarted region first erases as many lines as it last drew, which by then are output lines, and
// one once stacked on another stays marked as stacked when restarted alone, and then redraws
// through itself without end.
//
// A region can only be drawn below whole lines. While commentary is being written inline (its line
// not ended yet) the plan region is held back, and it comes back once that line ends.
#include "cli/renderer/events/plan_live.hpp"

#include <unordered_set>
#include <utility>

#include "cli/common/host_lock.hpp"
#include "cli/common/main_thread_signals.hpp"
#include "cli/common/py.hpp"
#include "cli/renderer/events/support.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

namespace {

constexpr double kRedrawsPerSecond = 12.5;  // the live status spinner's own rate

// Renderers whose plan region is up, so the process can take the regions down on its way out. A
// renderer leaves the set as it goes, taking its region down (take_down_plan_region): the set holds
// no renderer alive.
std::unordered_set<StreamRenderer*>& shown_plan_regions() {
    static auto* regions = new std::unordered_set<StreamRenderer*>();
    return *regions;
}

// Runs `change` with the live status taken off the console for the time of it, then puts a new
// status region with the same text on top. Holding the thinking lock keeps the animation tick
// from drawing the status while it is off; the tick then draws whichever region is current.
template <typename Change>
void with_status_lifted(StreamRenderer& r, Change&& change) {
    HostLockGuard hold(r._thinking_lock);
    nb::object status = r._thinking_status;
    if (status.is_none()) {
        change();
        return;
    }
    status.attr("stop")();
    auto put_back = [&] {
        nb::object fresh = r.console.attr("status")(r._format_thinking_status_text(), nb::arg("spinner") = "dots");
        ThreadStartLeavingSignalsToMain leaving;  // its refresh thread
        fresh.attr("start")();
        r._thinking_status = fresh;
    };
    try {
        change();
    } catch (...) {
        put_back();
        throw;
    }
    put_back();
}

// Takes a plan region off the console, keeping its content. A region taller than the screen is
// drawn cropped, but the library draws it whole once more as it stops and then erases only the
// rows still on screen: the rest would stay behind over the text above. So it stops empty.
void stop_plan_region(nb::handle live) {
    nb::object content = live.attr("get_renderable")();
    live.attr("update")(py::import("rich.text").attr("Text")(""), nb::arg("refresh") = false);
    live.attr("stop")();
    live.attr("update")(content, nb::arg("refresh") = false);
}

// Makes a new plan region showing `panel` the renderer's region; `shown` puts it on the console.
void set_plan_region(StreamRenderer& r, nb::handle panel, bool shown) {
    nb::object live = py::import("rich.live")
                          .attr("Live")(panel, nb::arg("console") = r.console, nb::arg("auto_refresh") = true,
                                        nb::arg("refresh_per_second") = kRedrawsPerSecond, nb::arg("transient") = true);
    r._collection_plan_live = live;
    shown_plan_regions().insert(&r);
    if (!shown) return;
    with_status_lifted(r, [&] {
        {
            ThreadStartLeavingSignalsToMain leaving;  // its refresh thread
            live.attr("start")();
        }
        live.attr("refresh")();
    });
}

bool plan_region_held_back(const StreamRenderer& r) {
    return !r._collection_plan_live.is_none() && !py::truthy(r._collection_plan_live.attr("is_started"));
}

}  // namespace

bool inline_text_open(const StreamRenderer& r) {
    if (r._plain_output) return false;
    if (r._unnamed_inline_text_open) return true;
    return py::truthy(r._active_stream_id) && r._stream_started.contains(r._active_stream_id) &&
           !r._thinking_block_open;
}

void end_inline_text_line(StreamRenderer& r) {
    if (!inline_text_open(r)) return;
    print_line_break(r.console);
    // The stream stays open; its next delta starts on this fresh line.
    r._active_stream_id = nb::none();
    r._unnamed_inline_text_open = false;
    restore_plan_region_once_lines_end(r);
}

void hold_plan_region_for_inline_text(StreamRenderer& r) {
    if (r._collection_plan_live.is_none() || plan_region_held_back(r)) return;
    nb::object live = r._collection_plan_live;
    with_status_lifted(r, [&] { stop_plan_region(live); });
}

void restore_plan_region_once_lines_end(StreamRenderer& r) {
    if (!plan_region_held_back(r) || inline_text_open(r)) return;
    set_plan_region(r, r._collection_plan_live.attr("get_renderable")(), true);
}

void StreamRenderer::_update_collection_plan_live(nb::dict snapshot) {
    nb::object panel = _build_collection_plan_renderable(snapshot);
    if (_collection_plan_live.is_none()) {
        set_plan_region(*this, panel, !inline_text_open(*this));
        return;
    }
    if (!plan_region_held_back(*this)) {
        _collection_plan_live.attr("update")(panel, nb::arg("refresh") = true);
        return;
    }
    _collection_plan_live.attr("update")(panel);
    restore_plan_region_once_lines_end(*this);
}

void StreamRenderer::_stop_collection_plan_live() {
    if (_collection_plan_live.is_none()) return;
    nb::object live = _collection_plan_live;
    // Cleared first, so a failed stop never leaves a stale region behind.
    _collection_plan_live = nb::none();
    shown_plan_regions().erase(this);
    with_status_lifted(*this, [&] { stop_plan_region(live); });
}

void take_down_plan_region(StreamRenderer& r) {
    shown_plan_regions().erase(&r);
    nb::object live = r._collection_plan_live;  // empty once the collector has cleared the renderer
    r._collection_plan_live = nb::none();
    if (live.is_valid() && !live.is_none() && py::truthy(live.attr("is_started"))) stop_plan_region(live);
}

void stop_collection_plan_regions_at_exit() {
    auto regions = std::move(shown_plan_regions());
    shown_plan_regions().clear();
    for (StreamRenderer* renderer : regions) {
        try {
            // The status sits on top of the plan: it comes off first, then the plan.
            renderer->_stop_thinking_status();
            renderer->_stop_collection_plan_live();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("stopping the collection plan region at exit");
        }
    }
}

}  // namespace cli::renderer
