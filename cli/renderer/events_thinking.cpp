// Commentary streams and thinking blocks: streamed text written as it arrives, thinking shown on
// the live status while it streams and kept for the thinking history once it completes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli/common/host_lock.hpp"
#include "cli/common/py.hpp"
#include "cli/renderer/events_support.hpp"
#include "cli/renderer/message_values.hpp"
#include "cli/renderer/render_output.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

namespace {

// Read again on every call, so a resize shows in the next row.
std::int64_t console_width(nb::handle console) {
    return nb::cast<std::int64_t>(console.attr("width"));
}

// Words joined by single spaces (line breaks and runs of white space folded).
nb::str compact_text(nb::handle text) {
    // split() with no argument splits on any run of white space and drops empty pieces, so "a\n\n
    // b " becomes "a b".
    return nb::str(nb::str(" ").attr("join")(nb::str(text).attr("split")()));
}

// The last `count` characters of `text`.
nb::str tail_chars(nb::str text, std::int64_t count) {
    // Needed because a slice from -0 would return the whole string, so a count of 0 must give ""
    // here.
    if (count <= 0) return nb::str("");
    return nb::str(text[nb::slice(nb::int_(-count), nb::none(), nb::none())]);
}

// A value that is_empty accepts becomes ""; callers read "" as no id.
nb::str message_id_of(nb::dict msg) {
    nb::object raw = get_or_none(msg, "message_id");
    return is_empty(raw) ? nb::str("") : text_form(raw);
}

// A value that is not a string never matches, so a missing or numeric phase falls through to the
// one-shot branch.
bool str_equals(nb::handle value, const char* word) {
    return py::is_str(value) && utf8_of(value) == word;
}

void discard(nb::set& set, nb::handle key) {
    if (PySet_Discard(set.ptr(), key.ptr()) < 0) throw nb::python_error();
}

// The presence test comes first, so a missing key is passed over without an error.
void drop_key(nb::dict& dict, nb::handle key) {
    if (dict.contains(key)) PyDict_DelItem(dict.ptr(), key.ptr());
}

}  // namespace

std::int64_t StreamRenderer::_thinking_panel_width() {
    return std::clamp<std::int64_t>(console_width(console) - 2, 56, 86);
}

// With a console of 100 columns the width is 78. A 90-character text then becomes "…" plus its
// last 77 characters, or "..." plus its last 75 in plain output.
nb::str StreamRenderer::_single_row_thinking_text(nb::str text) {
    const std::int64_t width = std::clamp<std::int64_t>(console_width(console) - 22, 28, 92);
    nb::str compact = compact_text(text);
    if (static_cast<std::int64_t>(py::len(compact)) <= width) return compact;
    if (_plain_output) return to_str("..." + utf8_of(tail_chars(compact, width - 3)));
    return to_str("…" + utf8_of(tail_chars(compact, width - 1)));
}

nb::str StreamRenderer::_format_duration(nb::object seconds) {
    if (!py::is_number(seconds) && !py::is_bool(seconds)) return nb::str("unknown");
    const auto value = py::to_float(seconds);
    // NaN and infinities arrive through JSON; they have no duration to show.
    if (!value || !std::isfinite(*value)) return nb::str("unknown");
    char buf[400];  // room for the minutes of the largest finite double
    // The test runs on the raw value, so 59.96 prints as "60.0s" through %.1f rounding.
    if (*value < 60) {
        std::snprintf(buf, sizeof buf, "%.1fs", *value);
    } else {
        const double minutes = std::floor(*value / 60);
        // The remainder is floored before %02.0f, so it can never round up to 60: 119.7 gives "1m
        // 59s".
        const double rest = std::floor(std::fmod(*value, 60.0));
        std::snprintf(buf, sizeof buf, "%.0fm %02.0fs", minutes, rest);
    }
    return nb::str(buf);
}

// Prints nothing in plain output. Otherwise it prints a magenta header with the duration, then the
// dim one-row preview of the text.
void StreamRenderer::_render_thinking_commentary_line(nb::object text, nb::object thinking_time) {
    if (_plain_output) return;
    nb::str glyph = _glyph(nb::str("🧠"), nb::str("THINK"));
    print_markup(console, to_str("[magenta]" + utf8_of(glyph) + " Thinking for " +
                                 utf8_of(_format_duration(thinking_time)) + "[/magenta]"));
    print_renderable(console, dim_preview_row(*this, text));
}

void StreamRenderer::_open_thinking_block() {
    HostLockGuard hold(_thinking_lock);
    // A second open keeps the text already buffered instead of clearing it.
    if (_thinking_block_open) return;
    _thinking_line_buf = nb::str("");
    _thinking_block_open = true;
}

void StreamRenderer::_write_thinking_delta(nb::str delta) {
    if (py::len(delta) == 0) return;
    HostLockGuard hold(_thinking_lock);
    // Appended under the lock, so the status text built by _format_thinking_status_text never
    // reads a half-updated buffer.
    _thinking_line_buf = nb::str(_thinking_line_buf + delta);
    if (_plain_output || _thinking_status.is_none()) return;
    // Shown at once rather than at the next animation tick.
    _thinking_status.attr("update")(_format_thinking_status_text());
}

void StreamRenderer::_close_thinking_block() {
    HostLockGuard hold(_thinking_lock);
    if (!_thinking_block_open) return;
    _thinking_block_open = false;
    // Clearing here means the next block starts empty.
    _thinking_line_buf = nb::str("");
}

// Dispatches on "phase": start, delta and complete have their own branches, and any other phase or
// none is a one-shot commentary.
void StreamRenderer::_render_streaming_commentary(nb::dict msg) {
    nb::object raw_kind = get_or_none(msg, "type");
    // Only an absent "type" key defaults to "commentary".
    const std::string kind = msg.contains("type") ? utf8_of(raw_kind) : "commentary";
    const bool thinking = kind == "thinking_commentary";
    nb::object phase = get_or_none(msg, "phase");
    nb::str id = message_id_of(msg);
    const bool has_id = py::len(id) != 0;

    // A start resets its id's buffer and removes the id from the started set, so a reused id
    // starts fresh and its first delta opens a thinking block again.
    if (str_equals(phase, "start")) {
        if (has_id) {
            _stream_buffers[id] = nb::str("");
            discard(_stream_started, id);
            _open_stream_ids.add(id);
            _active_stream_id = id;
        }
        // Ordinary text stops the live status; thinking leaves it running, since thinking is shown
        // there.
        if (!_plain_output && !thinking) _stop_thinking_status();
        return;
    }

    if (str_equals(phase, "delta")) {
        nb::object raw_delta = get_or_none(msg, "delta");
        nb::str delta = is_empty(raw_delta) ? nb::str("") : text_form(raw_delta);
        const bool has_delta = py::len(delta) != 0;
        if (!_thinking_status.is_none() && !_plain_output && !thinking) _stop_thinking_status();
        // Deltas without an id are printed but never buffered, so their complete has no buffered
        // text to fall back on.
        if (!has_id) {
            if (!_plain_output && has_delta) print_inline(console, clean_service_text(delta));
            return;
        }
        // For example, after stream A writes, a delta from B closes any thinking block and breaks
        // the line, so B starts on a line of its own.
        if (!_plain_output && !is_empty(_active_stream_id) && !_active_stream_id.equal(id)) {
            // Another stream was writing: its inline text ends here.
            _close_thinking_block();
            print_line_break(console);
        }
        _active_stream_id = id;
        // A delta that arrives with no start still gets a buffer, begun here from empty.
        nb::object buffered = _stream_buffers.contains(id) ? nb::object(_stream_buffers[id]) : nb::str("");
        _stream_buffers[id] = nb::str(buffered + delta);
        // Only the first delta of each id since its start opens a thinking block.
        if (!_stream_started.contains(id)) {
            if (!_plain_output && thinking) _open_thinking_block();
            _stream_started.add(id);
        }
        if (has_delta && !_plain_output) {
            if (thinking)
                _write_thinking_delta(delta);
            else
                print_inline(console, clean_service_text(delta));
        }
        return;
    }

    if (str_equals(phase, "complete")) {
        nb::object final_text = get_or_none(msg, "final_text");
        const bool shown_inline = has_id && _stream_started.contains(id);
        nb::object text;
        // A final_text with visible text wins over the buffered deltas; otherwise the buffer is
        // used, else an empty string.
        if (py::is_str(final_text) && has_visible_text(final_text))
            text = final_text;
        else if (has_id && _stream_buffers.contains(id))
            text = _stream_buffers[id];
        else
            text = nb::str("");

        if (thinking) {
            nb::object thinking_time = get_or_none(msg, "thinking_time");
            // Only blocks with an id enter the thinking history, and a repeated id replaces its
            // earlier entry.
            if (has_id) {
                nb::dict entry;
                entry["text"] = text;
                entry["thinking_time"] = thinking_time;
                _completed_thinking[id] = entry;
            }
            if (_thinking_block_open)
                _close_thinking_block();  // shown live: nothing stays behind
            else if (has_visible_text(text))
                _render_thinking_commentary_line(text, thinking_time);
        } else {
            // The session block is cut out before the test for visible text, so a text made only
            // of that block prints nothing.
            nb::str cleaned = _strip_session_block(nb::str(text));
            if (_plain_output) {
                if (has_visible_text(cleaned))
                    print_verbatim(console, _safe_text(clean_service_text(cleaned)));
            } else if (!shown_inline && has_visible_text(cleaned)) {
                // Nothing of this stream was written inline: its final text is all there is.
                print_verbatim(console, clean_service_text(cleaned));
            } else {
                // Reached when the stream was shown inline, or when nothing visible is left;
                // either way the inline line ends here.
                print_line_break(console);
            }
        }
        // Runs for every complete. With no id, these look up "", which starts and deltas never
        // store.
        drop_key(_stream_buffers, id);
        discard(_stream_started, id);
        discard(_open_stream_ids, id);
        if (!_active_stream_id.is_none() && _active_stream_id.equal(id)) _active_stream_id = nb::none();
        return;
    }

    // No phase: a one-shot commentary.
    nb::object raw_text = get_or_none(msg, "message");
    // "message" is tried first, and "text" only when "message" is falsy.
    if (!py::truthy(raw_text)) raw_text = get_or_none(msg, "text");
    nb::str text = py::truthy(raw_text) ? text_form(raw_text) : nb::str("");
    nb::str cleaned = _strip_session_block(text);
    if (py::len(cleaned) == 0) return;
    if (_plain_output) {
        print_verbatim(console, _safe_text(clean_service_text(cleaned)));
        return;
    }
    // The label is the message type with underscores turned into spaces; for example,
    // "thinking_commentary" prints as "thinking commentary:".
    std::string label = kind;
    std::replace(label.begin(), label.end(), '_', ' ');
    // Both label and text go in through text(), so neither is read as markup.
    print_renderable(console, RichLine().text(to_str(label + ":"), "dim").markup(" ").text(cleaned).get());
}

}  // namespace cli::renderer
