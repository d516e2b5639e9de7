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
// decoded or parsed (a byte-order mark included: the JSON reader refuses it).
nb::object read_document(nb::handle path) {
    try {
        return json::loads(user_files::read_regular_file(path).attr("decode")("utf-8"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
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

nb::list load_entries(nb::handle path) {
    nb::list kept;
    for (nb::handle candidate : candidates_of(read_document(path))) {
        if (py::is_dict(candidate) && py::len(thread_id_of(candidate)) > 0) kept.append(candidate);
    }
    return kept;
}

void save_entries(nb::handle path, nb::handle entries) {
    nb::object target = py::import("pathlib").attr("Path")(path);
    // Working folders and conversation titles are the user's own business: owner-only, like the
    // credentials next to them.
    user_files::make_owner_only_dirs(target.attr("parent"));
    nb::object text = json::dumps(entries, json::Style::Pretty);
    nb::object linesep = py::import("os").attr("linesep");
    if (!linesep.equal(nb::str("\n"))) text = text.attr("replace")("\n", linesep);
    atomic_file::replace(target, text.attr("encode")("utf-8"), kOwnerOnlyFile);
}

}  // namespace cli::thread_shelf
