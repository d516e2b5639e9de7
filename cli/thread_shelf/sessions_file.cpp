#include "cli/thread_shelf/sessions_file.hpp"

#include "cli/common/atomic_file.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/user_files.hpp"

namespace cli::thread_shelf {

nb::str thread_id_of(nb::handle entry) { return py::strip(py::str_or(py::get(entry, "thread_id"))); }

namespace {

constexpr int kOwnerOnlyFile = 0600;

// The parsed file, or None when it cannot be read, is no regular file of a sane size, or cannot be
// decoded or parsed (a byte-order mark included: the JSON reader refuses it). `oversized` tells a
// regular file refused only for its size.
nb::object read_document(nb::handle path, bool& oversized) {
    try {
        return json::loads(user_files::read_regular_file(path).attr("decode")("utf-8"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        oversized = user_files::is_too_large(e);
        return nb::none();
    }
}

nb::object candidates_of(nb::handle document) {
    if (py::is_list(document)) return nb::borrow(document);
    if (py::is_dict(document)) {
        nb::object sessions = py::get(document, "sessions");
        if (py::is_list(sessions)) return sessions;
    }
    return nb::list();
}

}  // namespace

StoredSessions read_sessions(nb::handle path) {
    StoredSessions stored;
    for (nb::handle candidate : candidates_of(read_document(path, stored.oversized))) {
        if (py::is_dict(candidate) && py::len(thread_id_of(candidate)) > 0) stored.entries.append(candidate);
    }
    return stored;
}

nb::list load_entries(nb::handle path) { return read_sessions(path).entries; }

void save_entries(nb::handle path, nb::handle entries) {
    nb::object target = py::import("pathlib").attr("Path")(path);
    nb::object text = json::dumps(entries, json::Style::Pretty);
    nb::object linesep = py::import("os").attr("linesep");
    if (!linesep.equal(nb::str("\n"))) text = text.attr("replace")("\n", linesep);
    nb::object data = text.attr("encode")("utf-8");
    // A file the reader refuses would read as empty, and the next write would replace it with a
    // single entry: every session in it lost.
    if (py::len(data) > user_files::kMaxReadBytes) {
        user_files::refuse_too_large(
            target, nb::str("the recent sessions would exceed the {} MiB the store reads back; file left as it was")
                        .format(user_files::kMaxReadMiB));
    }
    // Working folders and conversation titles are the user's own business: owner-only, like the
    // credentials next to them.
    user_files::make_owner_only_dirs(target.attr("parent"));
    atomic_file::replace(target, data, kOwnerOnlyFile);
}

}  // namespace cli::thread_shelf
