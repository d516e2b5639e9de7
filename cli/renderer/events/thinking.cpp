// Commentary streams and thinking blocks: streamed text written as it arrives, thinking shown on
// the live status while it streams and kept for the thinking history once it completes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli/common/host_lock.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/renderer/events/plan_live.hpp"
#include "cli/renderer/events/support.hpp"
#include "cli/renderer/render_output.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

namespace {

std::int64_t console_width(nb::handle console) { return nb::cast<std::int64_t>(console.attr("width")); }

// Words joined by single spaces (line breaks and runs of white space folded).
nb::str compact_text(nb::handle text) { return nb::str(nb::str(" ").attr("join")(nb::str(text).attr("split")())); }

// The last `count` characters of `text`.
nb::str tail_chars(nb::str text, std::int64_t count) {
    if (count <= 0) return nb::str("");
    return nb::str(text[nb::slice(nb::int_(-count), nb::none(), nb::none())]);
}

nb::str message_id_of(nb::dict msg) { return py::str_or(py::get(msg, wire::key::kMessageId)); }

// Compared in place: no UTF-8 copy of the value per message.
bool str_equals(nb::handle value, const char* word) {
    return py::is_str(value) && PyUnicode_CompareWithASCIIString(value.ptr(), word) == 0;
}

void discard(nb::set& set, nb::handle key) {
    if (PySet_Discard(set.ptr(), key.ptr()) < 0) throw nb::python_error();
}

}  // namespace

std::int64_t StreamRenderer::_thinking_panel_width() {
    return std::clamp<std::int64_t>(console_width(console) - 2, 56, 86);
}

nb::str StreamRenderer::_single_row_thinking_text(nb::str text) {
    const std::int64_t width = std::clamp<std::int64_t>(console_width(console) - 22, 28, 92);
    nb::str compact = compact_text(text);
    if (static_cast<std::int64_t>(py::len(compact)) <= width) return compact;
    if (_plain_output) return py::text("..." + py::utf8(tail_chars(compact, width - 3)));
    return py::text("…" + py::utf8(tail_chars(compact, width - 1)));
}

nb::str StreamRenderer::_format_duration(nb::object seconds) {
    if (!py::is_number(seconds) && !py::is_bool(seconds)) return nb::str("unknown");
    const auto value = py::to_float(seconds);
    // NaN and infinities arrive through JSON; they have no duration to show.
    if (!value || !std::isfinite(*value)) return nb::str("unknown");
    char buf[400];  // room for the minutes of the largest finite double
    if (*value < 60) {
        std::snprintf(buf, sizeof buf, "%.1fs", *value);
    } else {
        const double minutes = std::floor(*value / 60);
        const double rest = std::floor(std::fmod(*value, 60.0));
        std::snprintf(buf, sizeof buf, "%.0fm %02.0fs", minutes, rest);
    }
    return py::text(buf);
}

void StreamRenderer::_render_thinking_commentary_line(nb::object text, nb::object thinking_time) {
    if (_plain_output) return;
    nb::str glyph = _glyph(nb::str("🧠"), nb::str("THINK"));
    text::print_markup(console, py::text("[magenta]" + py::utf8(glyph) + " Thinking for " +
                                         py::utf8(_format_duration(thinking_time)) + "[/magenta]"));
    // The thinking is prose: its preview keeps the bidirectional controls that the previews of tool
    // results and ask answers (dim_preview_row) drop.
    nb::str row = _single_row_thinking_text(text::strip_control_in_prose(text));
    print_renderable(console, text::plain_text(nb::str("   ") + row, "dim"));
}

void StreamRenderer::_open_thinking_block() {
    HostLockGuard hold(_thinking_lock);
    if (_thinking_block_open) return;
    _thinking_line_pieces = text_chunks::make();
    _thinking_block_open = true;
}

void StreamRenderer::_write_thinking_delta(nb::str delta) {
    if (py::len(delta) == 0) return;
    HostLockGuard hold(_thinking_lock);
    text_chunks::append(_thinking_line_pieces, delta);
    if (_plain_output || _thinking_status.is_none()) return;
    // Shown at once rather than at the next animation tick.
    _thinking_status.attr("update")(_format_thinking_status_text());
}

void StreamRenderer::_close_thinking_block() {
    HostLockGuard hold(_thinking_lock);
    if (!_thinking_block_open) return;
    _thinking_block_open = false;
    _thinking_line_pieces = text_chunks::make();
}

namespace {

// What every phase of a commentary stream reads from its message.
struct StreamMessage {
    nb::dict msg;
    std::string kind;  // the message's "type"; "commentary" when absent
    bool thinking;
    nb::str id;  // "" when the message has no id
    bool has_id;
};

StreamMessage read_stream_message(nb::dict msg) {
    std::string kind = py::utf8(py::get(msg, wire::key::kType, py::interned(wire::type::kCommentary)));
    const bool thinking = kind == wire::type::kThinkingCommentary;
    nb::str id = message_id_of(msg);
    const bool has_id = py::len(id) != 0;
    return {msg, std::move(kind), thinking, id, has_id};
}

void stream_start(StreamRenderer& r, const StreamMessage& m) {
    // Another stream's text is still on its line: the new stream's text must not join it.
    if (!r._plain_output && !m.thinking) end_inline_text_line(r);
    if (m.has_id) {
        r._stream_pieces[m.id] = text_chunks::make();
        discard(r._stream_started, m.id);
        r._open_stream_ids.add(m.id);
        r._active_stream_id = m.id;
    }
    if (!r._plain_output && !m.thinking) r._stop_thinking_status();
}

void stream_delta(StreamRenderer& r, const StreamMessage& m) {
    nb::str delta = py::str_or(py::get(m.msg, "delta"));
    const bool has_delta = py::len(delta) != 0;
    const bool rich = !r._plain_output;
    if (!r._thinking_status.is_none() && rich && !m.thinking) r._stop_thinking_status();
    if (!m.has_id) {
        if (rich && has_delta) {
            if (!r._unnamed_inline_text_open) end_inline_text_line(r);  // a named stream's line
            hold_plan_region_for_inline_text(r);
            print_inline(r.console, text::strip_control_in_prose(delta));
            r._unnamed_inline_text_open = true;
        }
        return;
    }
    if (rich && py::truthy(r._active_stream_id) && !r._active_stream_id.equal(m.id)) {
        // Another stream was writing: its inline text ends here.
        r._close_thinking_block();
        print_line_break(r.console);
    } else if (rich && r._unnamed_inline_text_open) {
        end_inline_text_line(r);
    }
    r._active_stream_id = m.id;
    PyObject* pieces = PyDict_GetItemWithError(r._stream_pieces.ptr(), m.id.ptr());
    if (pieces)
        text_chunks::append(pieces, delta);
    else if (PyErr_Occurred())
        throw nb::python_error();
    else
        r._stream_pieces[m.id] = text_chunks::make(delta);
    if (!r._stream_started.contains(m.id)) {
        if (rich && m.thinking) r._open_thinking_block();
        r._stream_started.add(m.id);
    }
    if (has_delta && rich && !m.thinking) {
        hold_plan_region_for_inline_text(r);
        print_inline(r.console, text::strip_control_in_prose(delta));
    } else if (has_delta && rich) {
        r._write_thinking_delta(delta);
    }
    if (rich) restore_plan_region_once_lines_end(r);
}

void stream_complete(StreamRenderer& r, const StreamMessage& m) {
    nb::object final_text = py::get(m.msg, "final_text");
    const bool shown_inline = m.has_id && r._stream_started.contains(m.id);
    nb::object text;
    if (py::is_str(final_text) && !py::is_blank(final_text))
        text = final_text;
    else if (m.has_id && r._stream_pieces.contains(m.id))
        text = text_chunks::join(r._stream_pieces[m.id]);
    else
        text = nb::str("");

    if (m.thinking) {
        nb::object thinking_time = py::get(m.msg, "thinking_time");
        if (m.has_id) {
            nb::dict entry;
            entry["text"] = text;
            entry["thinking_time"] = thinking_time;
            r._completed_thinking[m.id] = entry;
        }
        if (r._thinking_block_open)
            r._close_thinking_block();  // shown live: nothing stays behind
        else if (!py::is_blank(text))
            r._render_thinking_commentary_line(text, thinking_time);
    } else {
        nb::str cleaned = r._strip_session_block(nb::str(text));
        if (r._plain_output) {
            if (!py::is_blank(cleaned)) print_verbatim(r.console, r._safe_text(text::strip_control_in_prose(cleaned)));
        } else if (!shown_inline && !py::is_blank(cleaned)) {
            // Nothing of this stream was written inline: its final text is all there is.
            print_verbatim(r.console, text::strip_control_in_prose(cleaned));
        } else {
            // Ends the inline text, unless other output has ended its line already.
            if (inline_text_open(r)) print_line_break(r.console);
            r._unnamed_inline_text_open = false;
        }
    }
    drop_key(r._stream_pieces, m.id);
    discard(r._stream_started, m.id);
    discard(r._open_stream_ids, m.id);
    if (!r._active_stream_id.is_none() && r._active_stream_id.equal(m.id)) r._active_stream_id = nb::none();
    if (!r._plain_output) restore_plan_region_once_lines_end(r);
}

void one_shot_commentary(StreamRenderer& r, const StreamMessage& m) {
    nb::str text = py::str(py::first_true(m.msg, {"message", "text"}, nb::str("")));
    nb::str cleaned = r._strip_session_block(text);
    if (py::len(cleaned) == 0) return;
    if (r._plain_output) {
        print_verbatim(r.console, r._safe_text(text::strip_control_in_prose(cleaned)));
        return;
    }
    std::string label = m.kind;
    std::replace(label.begin(), label.end(), '_', ' ');
    print_renderable(r.console, RichLine().text(py::text(label + ":"), "dim").markup(" ").text(cleaned).get());
}

}  // namespace

void StreamRenderer::_render_streaming_commentary(nb::dict msg) {
    const StreamMessage m = read_stream_message(msg);
    nb::object phase = py::get(msg, wire::key::kPhase);
    if (str_equals(phase, "start"))
        stream_start(*this, m);
    else if (str_equals(phase, "delta"))
        stream_delta(*this, m);
    else if (str_equals(phase, wire::value::kPhaseComplete))
        stream_complete(*this, m);
    else
        one_shot_commentary(*this, m);  // no phase, or one this client does not know
}

}  // namespace cli::renderer
