// Construction, output-profile tests and per-turn state of StreamRenderer.
#include "cli/renderer/stream_renderer.hpp"

#include "cli/renderer/module_level.hpp"

#include "cli/common/arg_checks.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"

#include <string>

namespace cli::renderer {

namespace {

// The five texts shown under the live status while the agent works, in display order.
constexpr const char* kLoadingMessages[] = {
    "Still working on your request...",    "Gathering context and checking details...",
    "Crunching through the next steps...", "Running tools and validating results...",
    "Polishing the response for you...",
};

}  // namespace

// Only render_profile is type-checked, and it must be a str. An absent or falsy console gets a
// fresh rich Console, and every flag is kept by its truthiness.
StreamRenderer::StreamRenderer(nb::object console_arg, nb::object plain_output, nb::object render_profile,
                               nb::object live_status_enabled, nb::object defer_collection_plan,
                               nb::object sticky_collection_plan_live, nb::object collapse_thinking) {
    arg_checks::require_kind(render_profile, arg_checks::Kind::Str, false, "StreamRenderer", "render_profile");
    console = (!console_arg.is_none() && py::truthy(console_arg)) ? console_arg
                                                                  : py::import("rich.console").attr("Console")();
    _plain_output = py::truthy(plain_output);
    _render_profile = render_profile;
    _live_status_enabled = py::truthy(live_status_enabled);
    _defer_collection_plan = py::truthy(defer_collection_plan);
    _sticky_collection_plan_live = py::truthy(sticky_collection_plan_live);
    _collapse_thinking = py::truthy(collapse_thinking);
    _active_stream_id = nb::none();
    _thinking_line_pieces = text_chunks::make();
    _thinking_status = nb::none();
    _thinking_lock = py::import("threading").attr("Lock")();
    _thinking_stop_event = nb::none();
    _thinking_animation_thread = nb::none();
    _thinking_plain_text = nb::str("thinking...");
    _deferred_im_agent_message = nb::none();
    _deferred_collection_plan = nb::none();
    _collection_plan_live = nb::none();
    _artifact_thread_hint = nb::none();
    for (const char* text : kLoadingMessages) _loading_messages.append(nb::str(text));
    _loading_message = py::import("random").attr("choice")(_loading_messages);
    // The 1.8 s matches the animation thread's switch interval, so this first random message stays
    // up as long as each later one.
    _loading_next_switch_at = nb::cast<double>(py::import("time").attr("monotonic")()) + 1.8;
}

nb::str StreamRenderer::_glyph(nb::str rich_text, nb::str plain_text) const {
    return _plain_output ? plain_text : rich_text;
}

bool StreamRenderer::_is_im_profile() const {
    // The profile is IM only for a str that compares equal to "im"; every other value counts as
    // not IM.
    return nb::isinstance<nb::str>(_render_profile) &&
           PyUnicode_CompareWithASCIIString(_render_profile.ptr(), kRenderProfileIm) == 0;
}

// Tries the console's file, then sys.stdout, and takes the first encoding found. A missing stream,
// or an encoding that is missing, None or empty, falls through to last_fallback.
nb::object StreamRenderer::output_encoding(nb::object last_fallback) const {
    auto encoding_of = [](nb::handle stream) -> nb::object {
        if (!stream.is_valid() || stream.is_none()) return nb::none();
        nb::object enc = nb::getattr(stream, "encoding", nb::none());
        if (enc.is_none() || !py::truthy(enc)) return nb::none();
        return enc;
    };
    nb::object enc = encoding_of(nb::getattr(console, "file", nb::none()));
    if (!enc.is_none()) return enc;
    enc = encoding_of(nb::getattr(py::import("sys"), "stdout", nb::none()));
    if (!enc.is_none()) return enc;
    return last_fallback;
}

// In plain output only, a round trip through the output encoding with "ignore" drops what that
// encoding cannot carry. For example, "✨ ok" under ascii becomes " ok". An ordinary error, such as
// an unknown encoding name, leaves the text unchanged.
nb::str StreamRenderer::_safe_text(nb::str text) const {
    if (!_plain_output) return text;
    try {
        nb::object encoding = output_encoding(nb::str("utf-8"));
        nb::object raw = text.attr("encode")(encoding, "ignore");
        return nb::str(raw.attr("decode")(encoding, "ignore"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return text;
    }
}

// With no encoding found, the "" fallback gives false. The case-insensitive "utf" match accepts
// "UTF-8" or "utf_16" and refuses "cp1252".
bool StreamRenderer::_console_supports_unicode() const {
    nb::object encoding = output_encoding(nb::str(""));
    const std::string name = py::utf8(py::lower(encoding));
    return name.find("utf") != std::string::npos;
}

// The file monitor uses this hint when a message has no thread_id. None or a blank string clears
// it, and other strings are kept trimmed.
void StreamRenderer::set_artifact_thread_hint(nb::object thread_id) {
    if (thread_id.is_none()) {
        _artifact_thread_hint = nb::none();
        return;
    }
    arg_checks::require_kind(thread_id, arg_checks::Kind::Str, false, "set_artifact_thread_hint", "thread_id");
    nb::str trimmed = nb::str(thread_id.attr("strip")());
    _artifact_thread_hint = py::truthy(trimmed) ? nb::object(trimmed) : nb::none();
}

// Clears what one turn held back, meaning deferred messages, recommended questions and historical
// asks, and stops the live collection plan.
void StreamRenderer::reset_turn_state() {
    _deferred_im_agent_message = nb::none();
    _deferred_collection_plan = nb::none();
    _deferred_im_recommended_questions = nb::list();
    _pending_historical_asks = nb::dict();
    _stop_collection_plan_live();
}

}  // namespace cli::renderer
