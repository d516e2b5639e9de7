#include "cli/thread_shelf/sessions_file.hpp"

#include "cli/common/atomic_file.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/user_files.hpp"
#include "cli/common/user_home.hpp"

namespace cli::thread_shelf {

nb::str thread_id_of(nb::handle entry) { return py::strip(py::str_or(py::get(entry, "thread_id"))); }

namespace {

constexpr int kOwnerOnlyFile = 0600;
constexpr char kLeftAsItIs[] = ": it is left as it is";

bool has_mode(nb::handle status, const char* test) {
    return py::truthy(py::import("stat").attr(test)(status.attr("st_mode")));
}

// A character device with the null device's numbers (also through a link, or a second node of it).
bool is_null_device(nb::handle status) {
    if (!has_mode(status, "S_ISCHR")) return false;
    nb::handle os = py::import("os");
    try {
        return nb::getattr(status, "st_rdev", nb::none()).equal(os.attr("stat")(os.attr("devnull")).attr("st_rdev"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// The members the store sets on a record besides "thread_id".
constexpr const char* kStoreMembers[] = {"created_at", "endpoint", "user_id",      "language",
                                         "cwd",        "branch",   "conversation", "updated_at"};

// A record of another program: a non-blank "thread_id" beside members the store never writes, and
// none of those it does (a mail or chat export's message). A record the store wrote holds them all;
// one trimmed by hand to its "thread_id" is still a session.
bool is_foreign_record(nb::handle item) {
    if (py::len(thread_id_of(item)) == 0) return false;  // of no use to anyone: dropped at the next write
    nb::handle contains = item.attr("__contains__");
    for (const char* member : kStoreMembers) {
        if (py::truthy(contains(nb::str(member)))) return false;
    }
    return py::len(item) > 1;
}

// A list is the store's when it is empty, or when it holds an object with a "thread_id" member and
// no record of another program. Elements of no use ([3], {"thread_id": null}) are dropped at the next
// write; another program's records ([{"id": 1}], messages that carry "thread_id") make the list
// theirs: never listed, cut or rewritten.
bool may_hold_sessions(nb::handle list) {
    if (py::len(list) == 0) return true;
    bool holds_thread_ids = false;
    for (nb::handle item : list) {
        if (!py::is_dict(item) || !py::truthy(item.attr("__contains__")("thread_id"))) continue;
        if (is_foreign_record(item)) return false;
        holds_thread_ids = true;
    }
    return holds_thread_ids;
}

nb::object candidates_of(nb::handle document) {
    nb::object candidates = nb::none();
    if (py::is_list(document)) candidates = nb::borrow(document);
    if (py::is_dict(document)) candidates = py::get(document, "sessions");
    return py::is_list(candidates) && may_hold_sessions(candidates) ? candidates : nb::none();
}

// The candidates a regular file at `path` holds, or None with `stored` saying why the file is left
// alone. An empty file holds nothing to keep.
nb::object read_candidates(nb::handle path, StoredSessions& stored) {
    nb::object data;
    try {
        data = user_files::read_regular_file(path);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        stored.left_alone_because =
            user_files::is_too_large(e)
                ? nb::str("is larger than {} MiB, too large to read: the recent sessions in it are left as they are")
                      .format(user_files::kMaxReadMiB)
                : nb::str("cannot be read ({}){}").format(os_error_words(e), kLeftAsItIs);
        return nb::none();
    }
    if (py::len(data) == 0) return nb::list();
    nb::object document = nb::none();
    nb::object candidates = nb::none();
    try {
        // A byte-order mark is refused too: the JSON reader does not take it.
        document = json::loads(data.attr("decode")("utf-8"));
        candidates = candidates_of(document);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
    if (candidates.is_none()) {
        stored.left_alone_because = nb::str("does not read as a list of recent sessions") + nb::str(kLeftAsItIs);
    } else if (py::is_dict(document) && py::len(document) > 1) {
        // Its sessions are read, but a write (a plain list) would drop the other members.
        stored.left_alone_because = nb::str("holds more than the recent sessions") + nb::str(kLeftAsItIs);
    }
    return candidates;
}

}  // namespace

StoredSessions read_sessions(nb::handle path) {
    StoredSessions stored;
    nb::object status;
    try {
        status = py::import("os").attr("stat")(path);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        // Nothing there (a dangling link included): the first write creates the file, or reports
        // the folder it cannot make.
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError)) return stored;
        stored.left_alone_because = nb::str("cannot be read ({}){}").format(os_error_words(e), kLeftAsItIs);
        return stored;
    }
    if (has_mode(status, "S_ISDIR")) return stored;
    if (!has_mode(status, "S_ISREG")) {
        // Never opened: a FIFO's open or read could wait for a writer forever.
        stored.quietly = is_null_device(status);
        stored.left_alone_because = nb::str("is not a regular file") + nb::str(kLeftAsItIs);
        return stored;
    }
    // Another account's file is theirs to keep, whatever it holds: a write would replace it with an
    // owner-only file of ours that they could no longer read.
    nb::object not_owned = user_home::why_foreign_owner(status);
    if (!not_owned.is_none()) {
        stored.left_alone_because = nb::str("is ") + not_owned + nb::str(kLeftAsItIs);
        return stored;
    }
    nb::object candidates = read_candidates(path, stored);
    if (candidates.is_none()) return stored;
    for (nb::handle candidate : candidates) {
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
    // A name taken from the file system that is not UTF-8 (a working folder named in Latin-1) holds
    // lone surrogates standing for its bytes: each is written as its JSON escape ("\\udce9"), which
    // reads back as the same name, so the bytes are kept and the file stays UTF-8 text.
    nb::object data = text.attr("encode")("utf-8", "backslashreplace");
    // A file the reader refuses would read as empty, and the next write would replace it with a
    // single entry: every session in it lost.
    if (py::len(data) > user_files::kMaxReadBytes) {
        user_files::refuse_too_large(
            target, nb::str("the recent sessions would exceed the {} MiB the store reads back; file left as it was")
                        .format(user_files::kMaxReadMiB));
    }
    // The rename would put a regular file in place of a device or FIFO (as root, the system's own).
    if (py::truthy(target.attr("exists")()) && !py::truthy(target.attr("is_file")()) &&
        !py::truthy(target.attr("is_dir")())) {
        raise_instance(
            nb::handle(PyExc_OSError)(nb::str("{}: not a regular file; left as it is").format(py::str(target))));
    }
    // Working folders and conversation titles are the user's own business: owner-only, like the
    // credentials next to them.
    user_files::make_owner_only_dirs(target.attr("parent"));
    atomic_file::replace(target, data, kOwnerOnlyFile);
}

}  // namespace cli::thread_shelf
