// The live status region and its animation thread "agent-thinking-sweep".
//
// The region is a rich Status (its spinner turns by itself); the thread rewrites its text every
// 0.12 s so the highlights sweep and the loading message rotates. Every field the tick reads is
// written under `_thinking_lock`; a stop signals the thread's event and never waits for it.
#include "cli/renderer/stream_renderer.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/host_lock.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/main_thread_signals.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/renderer/events/plan_live.hpp"
#include "cli/renderer/render_output.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace cli::renderer {

namespace {

constexpr double kTickSeconds = 0.12;
constexpr double kLoadingSwitchSeconds = 1.8;
constexpr const char* kDividerRich = "────────────────────────────";
constexpr const char* kDividerPlain = "----------------------------";

// Renderers whose status region is up, so the process can erase them on its way out. A renderer
// leaves the set as it goes: the set holds no renderer alive.
std::unordered_set<StreamRenderer*>& running_regions() {
    static auto* regions = new std::unordered_set<StreamRenderer*>();
    return *regions;
}

// Every animation thread started and not yet seen finished (a list, kept: cli/common/kept.hpp). At
// exit they are joined after their regions are stopped: a daemon thread still inside C++ when the
// interpreter finalises would be torn down mid-frame.
nb::list sweep_threads() {
    static Kept threads;
    return nb::borrow<nb::list>(threads.get_or_make([] { return nb::list(); }));
}

void remember_sweep_thread(nb::handle thread) {
    nb::list threads = sweep_threads();
    nb::list running;
    for (nb::handle t : threads)
        if (py::truthy(t.attr("is_alive")())) running.append(t);
    running.append(thread);
    if (PyList_SetSlice(threads.ptr(), 0, PY_SSIZE_T_MAX, running.ptr()) != 0) throw nb::python_error();
}

// Stops what a renderer that is going still shows: the status region, then the plan region under
// it. No stop can reach them once the renderer is gone, and the cursor would stay hidden after the
// program ends.
void take_down_regions(StreamRenderer& r, const char* context) {
    running_regions().erase(&r);
    try {
        nb::object status = r._thinking_status;  // empty once the collector has cleared the renderer
        r._thinking_status = nb::none();
        if (status.is_valid() && !status.is_none()) status.attr("stop")();
        take_down_plan_region(r);
    } catch (nb::python_error& e) {
        e.discard_as_unraisable(context);
    }
}

double monotonic() { return nb::cast<double>(py::import("time").attr("monotonic")()); }

// Overlays the sweep highlight on a glyph-led line: the window starts after "glyph + blank".
void apply_sweep(nb::handle line, std::int64_t index, std::int64_t width) {
    const auto length = static_cast<std::int64_t>(py::len(line.attr("plain")));
    if (length <= 2) return;
    const std::int64_t start = std::min<std::int64_t>(2 + index, length);
    const std::int64_t end = std::min<std::int64_t>(start + width, length);
    if (start < end) line.attr("stylize")("bold white", start, end);
}

std::int64_t as_int(nb::handle value) { return py::to_int(value).value_or(0); }

// Service text on a status line keeps to one terminal row: its line breaks become spaces. The
// region is redrawn and erased by counting rows, so a line the terminal wraps (or one with a
// break) would leave stale rows behind.
nb::str without_line_breaks(nb::handle text) {
    return nb::str(nb::str(" ").attr("join")(nb::str(text).attr("splitlines")()));
}

// Rows the status region may take: the screen's height less room for the line being written above
// it, never fewer than the divider, the loading line and one more.
std::int64_t status_rows_available(nb::handle console) {
    const std::int64_t height = nb::cast<std::int64_t>(console.attr("size").attr("height"));
    return std::max<std::int64_t>(height - 2, 3);
}

// Cuts a status line to the cells left beside the spinner, ending it with "…" when cut; the
// loading line too, on a narrow terminal.
void fit_to_row(nb::handle line, std::int64_t cells) {
    // No character takes more than two cells: a line that short fits without measuring it.
    if (cells <= 0 || static_cast<std::int64_t>(py::len(line.attr("plain"))) * 2 <= cells) return;
    line.attr("truncate")(cells, nb::arg("overflow") = "ellipsis");
}

// Keeps the end of `text` within `cells` terminal cells: when it is wider, its front is cut and
// "…" put in its place. The thinking tail's newest words are its point.
nb::str keep_end_within(nb::str text, std::int64_t cells) {
    const auto length = static_cast<std::int64_t>(py::len(text));
    // No character takes more than two cells: a text that short fits without measuring it.
    if (cells <= 1 || length * 2 <= cells) return text;
    nb::handle rich_cells = py::import("rich.cells");
    if (nb::cast<std::int64_t>(rich_cells.attr("cell_len")(text)) <= cells) return text;
    nb::handle cell_size = rich_cells.attr("get_character_cell_size");
    std::int64_t used = 1;  // the "…"
    std::int64_t start = length;
    while (start > 0) {
        const auto size = nb::cast<std::int64_t>(cell_size(text[start - 1]));
        if (used + size > cells) break;
        used += size;
        --start;
    }
    return nb::str(nb::str("\u2026") + text[nb::slice(nb::int_(start), nb::none(), nb::none())]);
}

}  // namespace

void StreamRenderer::set_live_status_enabled(nb::object enabled) {
    _live_status_enabled = py::truthy(enabled);
    if (!_live_status_enabled) _stop_thinking_status();
}

void StreamRenderer::_ensure_thinking_status() {
    // Most messages ask for the region; where it cannot start or already runs, say so before
    // taking the lock. These fields change only on this thread, so the answer holds.
    if (_plain_output || !_live_status_enabled || !_thinking_status.is_none()) return;
    // The region is drawn from the start of a line and erased with it: inline text left on that
    // line would be wiped, so its line ends first (before the lock: ending it may redraw the plan).
    if (!console_no_color(console) && _console_supports_unicode()) end_inline_text_line(*this);
    HostLockGuard hold(_thinking_lock);
    if (_plain_output || !_live_status_enabled || console_no_color(console) || !_console_supports_unicode() ||
        !_thinking_status.is_none())
        return;
    _loading_next_switch_at = monotonic() + kLoadingSwitchSeconds;
    nb::object status = console.attr("status")(_format_thinking_status_text(), nb::arg("spinner") = "dots");
    {
        ThreadStartLeavingSignalsToMain leaving;  // its refresh thread
        status.attr("start")();
    }
    _thinking_status = status;
    running_regions().insert(this);
    _start_thinking_animation_loop();
}

void StreamRenderer::_stop_thinking_status() {
    nb::object status;
    {
        HostLockGuard hold(_thinking_lock);
        if (!_thinking_stop_event.is_none()) {
            _thinking_stop_event.attr("set")();
            _thinking_stop_event = nb::none();
        }
        status = _thinking_status;
        _thinking_status = nb::none();
        _agent_thinking_active = false;
        _static_thinking_notice_visible = false;
        _thinking_animation_thread = nb::none();
    }
    running_regions().erase(this);
    if (!status.is_none()) status.attr("stop")();
}

namespace {

// The thinking text with white space runs folded to single blanks, cut to its last `width`
// characters ("…" first when cut). Only a suffix long enough to fill the row is compacted, so a
// refresh costs the row, not the whole block: a suffix of the raw text compacts to a suffix of the
// compacted whole.
nb::str compacted_tail(nb::handle pieces, std::int64_t width) {
    for (auto raw = static_cast<std::size_t>(4 * width);; raw *= 2) {
        nb::str suffix = text_chunks::tail(pieces, raw);
        nb::str compact = nb::borrow<nb::str>(nb::str(" ").attr("join")(suffix.attr("split")()));
        if (static_cast<std::int64_t>(py::len(compact)) > width)
            return nb::borrow<nb::str>(nb::str("\u2026") +
                                       compact[nb::slice(nb::int_(-(width - 1)), nb::none(), nb::none())]);
        if (py::len(suffix) < raw) return compact;  // the whole text
    }
}

}  // namespace

nb::object StreamRenderer::_format_thinking_status_text() {
    // The thinking lines are the agent's prose and keep bidirectional controls; a tool name is a
    // label and loses them.
    nb::list lines;
    const std::int64_t cells = nb::cast<std::int64_t>(console.attr("width")) - 2;  // beside the spinner
    if (_agent_thinking_active) {
        nb::object shown = py::truthy(_thinking_plain_text) ? _thinking_plain_text : nb::object(nb::str("thinking..."));
        nb::object line = text::plain_text(_glyph(nb::str("\u2728"), nb::str("THINK")) + nb::str(" ") +
                                               without_line_breaks(text::strip_control_in_prose(shown)),
                                           "bold magenta");
        apply_sweep(line, _thinking_sweep_index, _thinking_sweep_width);
        lines.append(line);
    }
    if (_thinking_block_open && !text_chunks::empty(_thinking_line_pieces)) {
        const auto width = std::max<std::int64_t>(_thinking_panel_width() - 4, 20);
        nb::str tail = compacted_tail(_thinking_line_pieces, width);
        // A console too narrow for that width: still the newest words, cut at the front. The
        // glyph and its blank take three cells.
        nb::object line = text::plain_text(_glyph(nb::str("\U0001F9E0"), nb::str("THINK")) + nb::str(" ") +
                                               keep_end_within(text::strip_control_in_prose(tail), cells - 3),
                                           "dim");
        lines.append(line);
    }
    nb::list tools = nb::list(_pending_mcp_tools.attr("values")());
    // The region is erased by moving up over its rows: grown taller than the screen, its top rows
    // scroll out of reach and stay behind. Tools past what fits are counted on one line instead.
    const std::int64_t fixed_rows = static_cast<std::int64_t>(py::len(lines)) + 2;  // + divider, loading
    const auto pending = static_cast<std::int64_t>(py::len(tools));
    const std::int64_t room = pending ? status_rows_available(console) - fixed_rows : 0;
    const std::int64_t shown_tools = pending <= room ? pending : std::max<std::int64_t>(room - 1, 0);
    std::int64_t position = 0;
    for (nb::handle entry : tools) {
        if (position++ == shown_tools) {
            lines.append(text::plain_text(_glyph(nb::str("\U0001F527"), nb::str("TOOL")) +
                                              nb::str(" \u2026 and {} more").format(pending - shown_tools),
                                          "bold blue"));
            break;
        }
        nb::object name = py::str(py::get(entry, "tool_name", nb::str("")));
        nb::object line = text::plain_text(_glyph(nb::str("\U0001F527"), nb::str("TOOL")) + nb::str(" ") +
                                               without_line_breaks(text::strip_control(name)),
                                           "bold blue");
        apply_sweep(line, as_int(py::get(entry, "sweep_index", nb::int_(0))), _thinking_sweep_width);
        lines.append(line);
    }
    lines.append(text::plain_text(_glyph(nb::str(kDividerRich), nb::str(kDividerPlain)), "dim"));
    lines.append(text::plain_text(_glyph(nb::str("\u23F3"), nb::str("WAIT")) + nb::str(" ") + py::str(_loading_message),
                                  "dim cyan"));

    nb::object out = text::plain_text(nb::str(""), nullptr);
    const std::size_t count = py::len(lines);
    for (std::size_t i = 0; i < count; ++i) {
        fit_to_row(lines[i], cells);
        out.attr("append")(lines[i]);
        if (i + 1 < count) out.attr("append")("\n");
    }
    return out;
}

void StreamRenderer::_start_thinking_animation_loop() {
    nb::object stop_event = py::import("threading").attr("Event")();
    _thinking_stop_event = stop_event;
    // The thread holds the renderer (and its own event) until it ends.
    nb::object self = nb::find(this);
    nb::object body =
        nb::cpp_function([self, stop_event]() { nb::cast<StreamRenderer*>(self)->animate_loop(stop_event); });
    nb::object thread = py::import("threading")
                            .attr("Thread")(nb::arg("target") = body, nb::arg("name") = "agent-thinking-sweep",
                                            nb::arg("daemon") = true);
    _thinking_animation_thread = thread;
    {
        ThreadStartLeavingSignalsToMain leaving;
        thread.attr("start")();
    }
    remember_sweep_thread(thread);
}

void StreamRenderer::animate_loop(nb::object stop_event) {
    try {
        while (!py::truthy(stop_event.attr("wait")(kTickSeconds))) {
            HostLockGuard hold(_thinking_lock);
            if (_thinking_status.is_none()) return;
            const double now = monotonic();
            if (now >= _loading_next_switch_at) {
                _loading_message = py::import("random").attr("choice")(_loading_messages);
                _loading_next_switch_at = now + kLoadingSwitchSeconds;
            }
            if (_agent_thinking_active) {
                nb::object shown = py::truthy(_thinking_plain_text) ? _thinking_plain_text
                                                                    : nb::object(nb::str("thinking..."));
                const auto n = static_cast<std::int64_t>(py::len(shown));
                if (n > 0) _thinking_sweep_index = (_thinking_sweep_index + 1) % n;
            }
            for (auto [key, entry] : _pending_mcp_tools) {
                (void)key;
                const auto name_length =
                    static_cast<std::int64_t>(py::len(py::str(py::get(entry, "tool_name", nb::str("")))));
                const std::int64_t span = std::max<std::int64_t>(name_length + 4, 1);
                const std::int64_t next = (as_int(py::get(entry, "sweep_index", nb::int_(0))) + 1) % span;
                entry[nb::str("sweep_index")] = nb::int_(next);
            }
            _thinking_status.attr("update")(_format_thinking_status_text());
        }
    } catch (nb::python_error& e) {
        // A failed tick ends the animation quietly; the next stop erases the region.
        if (!is_ordinary(e)) throw;
    }
}

void stop_running_live_status() {
    auto regions = running_regions();  // copy: each stop removes itself
    for (StreamRenderer* renderer : regions) {
        try {
            renderer->_stop_thinking_status();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("stopping the live status at exit");
        }
    }
    // Every stopped thread has its event set and ends at once; wait for that (bounded) so none
    // is still running when the interpreter goes away.
    nb::list kept = sweep_threads();
    nb::list threads = nb::borrow<nb::list>(kept.attr("copy")());
    kept.clear();
    for (nb::handle thread : threads) {
        try {
            thread.attr("join")(1.0);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("joining the live status thread at exit");
        }
    }
}

StreamRenderer::~StreamRenderer() {
    // A status whose animation ended on a failed tick is still drawn, and a plan region may be.
    take_down_regions(*this, "stopping the live regions of a dropped renderer");
}

void StreamRenderer::before_collected() {
    take_down_regions(*this, "stopping the live regions of a collected renderer");
}

}  // namespace cli::renderer
