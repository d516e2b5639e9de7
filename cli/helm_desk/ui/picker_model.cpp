/*
 * Models the saved-session picker. Stored sessions become SessionPickerEntry records, built from
 * the type kept by `define_picker_records`, carrying relative ages, a display branch and a
 * space-joined search text. `PickerNavigator` filters those entries by a lowercase substring
 * query, keeps a wrapping highlighted index, and renders the fragments the inline form draws. The
 * numbered list and the form both format rows with `row_text`'s fixed column widths.
 */
#include "cli/helm_desk/ui/picker_model.hpp"

#include <algorithm>

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/records.hpp"
#include "cli/helm_desk/front/front.hpp"

namespace cli::helm_desk {

namespace {

// SessionPickerEntry, made once at module init and kept (cli/common/kept.hpp).
Kept g_entry_type;

// `ljust` pads shorter text to these widths but leaves longer text whole, so a long thread id
// pushes the later columns right.
constexpr int kThreadColumn = 36;
constexpr int kUpdatedColumn = 14;

nb::str pad(nb::handle text, int width) { return nb::borrow<nb::str>(text.attr("ljust")(width)); }

nb::str row_text(nb::handle thread, nb::handle updated, nb::handle created) {
    return nb::str(pad(thread, kThreadColumn) + nb::str("  ") + pad(updated, kUpdatedColumn) + nb::str("  ") +
                   nb::str(created));
}

// Dashes that some tools put into branch names read as a plain hyphen in the picker.
nb::str branch_display(nb::handle session) {
    // A missing branch reads "-". The three dash characters are replaced with a hyphen, and a
    // value that is empty after trimming also reads "-".
    nb::object raw = py::get(session, "branch");
    nb::object text = py::str_or(raw, "-");
    for (const char* dash : {"—", "–", "―"}) text = text.attr("replace")(dash, "-");
    nb::str trimmed = py::strip(text);
    return py::len(trimmed) ? trimmed : nb::str("-");
}

nb::str search_text_of(nb::handle session) {
    nb::list parts;
    // Only non-empty trimmed values are joined, so absent keys add no extra spaces to the search
    // text.
    static constexpr py::Literal kSearchedKeys[] = {"thread_id", "branch", "conversation", "cwd"};
    for (py::Literal key : kSearchedKeys) {
        nb::str part = trimmed_member_text(session, key);
        if (py::len(part)) parts.append(part);
    }
    return nb::borrow<nb::str>(nb::str(" ").attr("join")(parts));
}

bool contains(nb::handle haystack, nb::handle needle) {
    // Only the haystack is lowercased here; the needle must already be lowercase, which
    // `filtered_entries` ensures.
    return nb::cast<bool>(py::lower(haystack).attr("__contains__")(needle));
}

nb::str plural(long long count, const char* unit) {
    // For example, `plural(1, "hour")` gives "1 hour ago" and `plural(3, "hour")` gives "3 hours
    // ago".
    return nb::str("{} {}{} ago").format(count, unit, count == 1 ? "" : "s");
}

}  // namespace

void define_picker_records(nb::module_& m) {
    g_entry_type.keep(make_record(m, "SessionPickerEntry", "A saved session as the session picker lists it.",
                                  {{"thread_id"}, {"created_at"}, {"updated_at"}, {"branch"}, {"search_text"}}));
}

nb::str trimmed_member_text(nb::handle session, py::Literal key, const char* fallback) {
    nb::str text = py::strip(py::str_or(py::get(session, key)));
    // A value that is missing, or empty after trimming, reads as `fallback`.
    return py::len(text) ? text : nb::str(fallback);
}

nb::str format_relative_time(nb::handle value) {
    // Falsy values, such as None or an empty string, read "-" without parsing.
    if (!py::truthy(value)) return nb::str("-");
    nb::handle datetime = py::import("datetime");
    nb::object utc = datetime.attr("timezone").attr("utc");
    nb::object moment;
    try {
        // A trailing "Z" is rewritten as "+00:00" for `fromisoformat`, and a time with no zone is
        // taken as UTC. When parsing fails with an ordinary error, the raw value's string form is
        // shown instead.
        nb::object stamp = py::str(value).attr("replace")("Z", "+00:00");
        moment = datetime.attr("datetime").attr("fromisoformat")(stamp);
        if (moment.attr("tzinfo").is_none()) moment = moment.attr("replace")(nb::arg("tzinfo") = utc);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return py::str(value);
    }
    nb::object elapsed = datetime.attr("datetime").attr("now")(utc) - moment;
    // Times in the future give negative seconds and are clamped to 0, so they read "just now".
    long long seconds = std::max(0LL, py::to_int(elapsed.attr("total_seconds")()).value_or(0));
    if (seconds < 60) return nb::str("just now");
    // Each unit is floored from the previous one, and months are 30-day blocks. For example, 90000
    // seconds gives 1500 minutes, then 25 hours, then 1 day, so "1 day ago". 400 days gives 13
    // months, which reads "1 year ago".
    long long minutes = seconds / 60;
    if (minutes < 60) return plural(minutes, "minute");
    long long hours = minutes / 60;
    if (hours < 24) return plural(hours, "hour");
    long long days = hours / 24;
    if (days < 30) return plural(days, "day");
    long long months = days / 30;
    if (months < 12) return plural(months, "month");
    return plural(months / 12, "year");
}

nb::str saved_session_label(nb::handle session) {
    return row_text(trimmed_member_text(session, "thread_id", "-"),
                    format_relative_time(py::get(session, "updated_at")),
                    format_relative_time(py::get(session, "created_at")));
}

// Sessions whose trimmed thread id is empty are skipped. The record is built positionally in field
// order: `thread_id`, `created_at`, `updated_at`, `branch`, `search_text`.
PickerNavigator::PickerNavigator(nb::handle sessions) {
    nb::handle entry_class = g_entry_type.get();
    for (nb::handle session : sessions) {
        nb::str thread_id = trimmed_member_text(session, "thread_id");
        if (!py::len(thread_id)) continue;
        entries.append(entry_class(thread_id, format_relative_time(py::get(session, "created_at")),
                                   format_relative_time(py::get(session, "updated_at")), branch_display(session),
                                   search_text_of(session)));
    }
}

nb::list PickerNavigator::filtered_entries() const {
    nb::str query = py::lower(py::strip(filter_text));
    // An empty or whitespace-only query returns a copy of every entry.
    if (!py::len(query)) return nb::list(entries);
    nb::list passing;
    for (nb::handle entry : entries) {
        // `branch` is the display form with dashes normalised, while `search_text` holds the raw
        // trimmed branch, so either spelling matches.
        if (contains(entry.attr("thread_id"), query) || contains(entry.attr("branch"), query) ||
            contains(entry.attr("search_text"), query))
            passing.append(entry);
    }
    return passing;
}

void PickerNavigator::move(long long delta) {
    long long count = static_cast<long long>(py::len(filtered_entries()));
    if (!count) {
        selected_index = 0;
        return;
    }
    // C++ `%` keeps the sign of the dividend, so negative results are shifted up by `count`. For
    // example, index 0 with delta -1 over 3 rows gives -1, which becomes 2.
    long long next = (selected_index + delta) % count;
    selected_index = next < 0 ? next + count : next;
}

void PickerNavigator::append_filter(nb::str value) {
    filter_text = nb::str(filter_text + value);
    // Any change to the search text resets the highlight to the first row.
    selected_index = 0;
}

void PickerNavigator::backspace_filter() {
    // Slicing an empty string gives an empty string, so backspace on an empty search only resets
    // the highlight.
    filter_text = nb::str(filter_text[nb::slice(nb::none(), nb::int_(-1), nb::none())]);
    selected_index = 0;
}

nb::object PickerNavigator::current_thread_id() const {
    nb::list passing = filtered_entries();
    long long count = static_cast<long long>(py::len(passing));
    if (!count) return nb::none();
    // The index is clamped because `selected_index` is writable from Python and may exceed the
    // filtered count.
    return passing[std::min(selected_index, count - 1)].attr("thread_id");
}

nb::list PickerNavigator::render_fragments() {
    nb::list out;
    auto add = [&out](const char* style, nb::handle text) { out.append(nb::make_tuple(style, text)); };
    add("class:ask-title", nb::str("Resume a previous session\n"));
    add("class:ask-hint", nb::str("Sort: Updated at\n"));
    add("class:ask-hint", nb::str("Type to search | ↑↓ select | Enter resume | Esc cancel\n\n"));
    add("class:ask-hint", nb::str("Thread ID                              Updated at      Created at\n"));
    nb::list passing = filtered_entries();
    long long count = static_cast<long long>(py::len(passing));
    if (!count) {
        add("class:ask-option", nb::str("  No saved sessions match your search\n"));
    } else {
        // Rendering writes the clamped index back, which is why this method is not const.
        selected_index = std::min(selected_index, count - 1);
        for (long long i = 0; i < count; ++i) {
            nb::object entry = passing[i];
            bool highlighted = i == selected_index;
            nb::str row = row_text(entry.attr("thread_id"), entry.attr("updated_at"), entry.attr("created_at"));
            add(highlighted ? "class:ask-option-selected" : "class:ask-option",
                nb::str(highlighted ? "▶ " : "  ") + row + nb::str("\n"));
        }
    }
    add("", nb::str("\n"));
    add("class:ask-custom-label", nb::str("Search: "));
    add("class:ask-custom-text", filter_text);
    add("class:ask-custom-cursor", nb::str("█"));
    add("", nb::str("\n"));
    return out;
}

}  // namespace cli::helm_desk
