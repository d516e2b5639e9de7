/*
 * Keeps the recent-sessions list behind ThreadShelf without caching it: each write reads the file
 * through read_sessions, changes the entries in memory and writes the whole list back through
 * save_entries. The constructor fixes path once, and place() decides from it whether the Chosen or
 * the Named rule judges the file. writable_sessions gates both writers: a file that must be left
 * alone is never written, with one warning per shelf unless the path is the null device.
 * list_sessions reads through load_entries, which returns entries even from a file no write may
 * replace.
 */
#include "cli/thread_shelf/shelf.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "cli/common/arg_checks.hpp"
#include "cli/common/console_io.hpp"
#include "cli/common/env.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/user_home.hpp"
#include "cli/thread_shelf/sessions_file.hpp"
#include "cli/thread_shelf/timestamps.hpp"

namespace cli::thread_shelf {

namespace {

// entry[key] := the argument when it is non-empty text, else the stored value when that is
// present and not empty, else `fallback`.
void set_with_fallback(nb::handle entry, py::Literal key, nb::handle argument, const char* fallback) {
    if (py::is_nonempty_str(argument)) {
        entry[py::interned(key)] = argument;
    } else if (!py::truthy(py::get(entry, key))) {
        entry[py::interned(key)] = nb::str(fallback);
    }
}

// Newest first by "updated_at"; equal times keep their order (stable).
nb::list sorted_newest_first(nb::handle entries) {
    std::vector<nb::handle> items;
    std::vector<double> keys;
    for (nb::handle e : entries) {
        items.push_back(e);
        // Unreadable or missing times parse as 0.0, so such entries sort after every dated one.
        keys.push_back(parse_timestamp(py::get(e, "updated_at")));
    }
    std::vector<size_t> order(items.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorting indices keeps each parsed key beside its entry; the stable sort leaves entries with
    // equal times, e.g. two at 0.0, in file order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] > keys[b]; });
    nb::list out;
    for (size_t i : order) out.append(items[i]);
    return out;
}

nb::list first_n(nb::handle list, size_t n) {
    nb::list out;
    for (nb::handle e : list) {
        if (py::len(out) >= n) break;
        out.append(e);
    }
    return out;
}

// The title as stored: trimmed, and cut to kMaxTitleChars characters.
nb::str stored_title(nb::handle conversation) {
    nb::str title = conversation.is_none() ? nb::str("") : py::strip(conversation);
    if (py::len(title) <= kMaxTitleChars) return title;
    // A title over the limit keeps its first kMaxTitleChars - 1 characters, with trailing spaces
    // dropped, then one ellipsis, so the result never exceeds kMaxTitleChars.
    nb::object kept = title[nb::slice(nb::int_(0), nb::int_(kMaxTitleChars - 1), nb::none())].attr("rstrip")();
    return nb::borrow<nb::str>(kept + nb::str("\u2026"));
}

// max(1, int(limit)) as a count; a huge limit means "all".
size_t effective_limit(nb::handle limit) {
    if (!py::is_number(limit) && !py::is_bool(limit)) {
        raise(PyExc_TypeError, "limit must be a number");
    }
    nb::object whole = py::import("builtins").attr("int")(limit);  // truncates toward zero
    // Truncation then the floor of 1: 2.9 gives 2, while 0.5, 0 and -3 all give 1, and True gives
    // 1.
    if (whole < nb::int_(1)) return 1;
    std::optional<long long> n = py::to_int(whole);
    // A whole number too large for long long means no limit.
    return n ? static_cast<size_t>(*n) : SIZE_MAX;
}

}  // namespace

ThreadShelf::ThreadShelf(nb::handle path_arg) {
    nb::object given = nb::borrow(path_arg);
    // A path-like object becomes text here, so the text check below accepts it.
    if (nb::hasattr(given, "__fspath__")) given = py::import("os").attr("fspath")(given);
    arg_checks::text_or_none(given, "OrveloThreadShelf", "path");
    if (py::is_nonempty_str(given)) {
        path = user_home::expand_user(given);
        return;
    }
    nb::object setting = env::get("ORVELO_THREAD_SHELF");
    if (!py::is_nonempty_str(setting)) {
        path = own_location();
        return;
    }
    path = user_home::expand_user(setting);
    // Recorded only when the setting chose the path, so place() can tell a setting's path from one
    // passed in.
    named_by_setting = path;
}

Place ThreadShelf::place() const {
    // path can be reassigned from Python, so only a path still equal to the setting's value counts
    // as named.
    bool named = named_by_setting.is_valid() && !named_by_setting.is_none() && path.equal(named_by_setting);
    // A setting that names the own file, by any route is_own_location accepts, is judged Chosen.
    return named && !is_own_location(path) ? Place::Named : Place::Chosen;
}

nb::list ThreadShelf::load_entries() { return thread_shelf::load_entries(path); }

bool ThreadShelf::writable_sessions(nb::list& entries) {
    StoredSessions stored = read_sessions(path, place());
    if (stored.left_alone_because.is_none()) {
        entries = stored.entries;
        return true;
    }
    // left_alone_reported limits the warning to the first refused write of this shelf.
    if (!stored.quietly && !left_alone_reported) {
        left_alone_reported = true;
        console_io::warn(
            nb::str("{} {}, and this session is not recorded").format(py::str(path), stored.left_alone_because));
    }
    return false;
}

void ThreadShelf::save_entries(nb::handle entries) { thread_shelf::save_entries(path, entries); }

void ThreadShelf::upsert_session(nb::str thread_id, nb::str endpoint, nb::str user_id, nb::handle language,
                                 nb::handle cwd, nb::handle branch, nb::handle conversation) {
    arg_checks::text_or_none(language, "upsert_session", "language");
    arg_checks::text_or_none(cwd, "upsert_session", "cwd");
    arg_checks::text_or_none(branch, "upsert_session", "branch");
    arg_checks::text_or_none(conversation, "upsert_session", "conversation");
    nb::str id = py::strip(thread_id);
    // A blank id records nothing; the file is not even read.
    if (py::len(id) == 0) return;

    nb::list entries;
    if (!writable_sessions(entries)) return;
    nb::str now = utc_now_iso();
    nb::str title = stored_title(conversation);

    nb::object entry;
    for (nb::handle e : entries) {
        // Stored ids are compared trimmed, so a stored " abc " matches "abc" and is rewritten
        // trimmed below.
        if (thread_id_of(e).equal(id)) {
            entry = nb::borrow(e);
            break;
        }
    }
    // Only a new entry gets created_at; an existing one keeps its own.
    if (!entry.is_valid()) {
        entry = nb::dict();
        entry["thread_id"] = id;
        entry["created_at"] = now;
        entries.append(entry);
    }
    entry["thread_id"] = id;
    entry["endpoint"] = endpoint;
    entry["user_id"] = user_id;
    set_with_fallback(entry, "language", language, "");
    set_with_fallback(entry, "cwd", cwd, "");
    set_with_fallback(entry, "branch", branch, "-");
    // An empty title keeps a stored conversation; the key is added as "" only when missing.
    if (py::len(title) > 0) {
        entry["conversation"] = title;
    } else if (!py::truthy(entry.attr("__contains__")("conversation"))) {
        entry["conversation"] = nb::str("");
    }
    entry["updated_at"] = now;

    // The cut drops the entries past kMaxSessions after sorting newest first, so the oldest times
    // go.
    save_entries(first_n(sorted_newest_first(entries), kMaxSessions));
}

void ThreadShelf::update_conversation(nb::str thread_id, nb::str conversation) {
    nb::str id = py::strip(thread_id);
    nb::str title = stored_title(conversation);
    // A title that trims to empty changes nothing, so this method cannot clear a title.
    if (py::len(id) == 0 || py::len(title) == 0) return;

    nb::list entries;
    if (!writable_sessions(entries)) return;
    for (nb::handle e : entries) {
        if (thread_id_of(e).equal(id)) {
            // Only the first entry with this id changes; when no entry matches, nothing is
            // written.
            e["conversation"] = title;
            e["updated_at"] = utc_now_iso();
            save_entries(entries);  // file order and length kept: no sort, no cut
            return;
        }
    }
}

nb::list ThreadShelf::list_sessions(nb::handle endpoint, nb::handle user_id, nb::handle limit) {
    arg_checks::text_or_none(endpoint, "list_sessions", "endpoint");
    arg_checks::text_or_none(user_id, "list_sessions", "user_id");
    // The limit is checked before the file is read, so a bad limit raises even with no file.
    size_t count = effective_limit(limit);

    nb::list kept;
    for (nb::handle e : load_entries()) {
        // An empty or None filter matches every entry; stored values are compared in their text
        // form.
        if (py::is_nonempty_str(endpoint) && !py::str_or(py::get(e, "endpoint")).equal(endpoint)) continue;
        if (py::is_nonempty_str(user_id) && !py::str_or(py::get(e, "user_id")).equal(user_id)) continue;
        kept.append(e);
    }
    return first_n(sorted_newest_first(kept), count);
}

}  // namespace cli::thread_shelf
