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

// The members upsert_session sets to text on every record it writes. "created_at" it sets only on
// the records it creates, so a record it took over from a hand-made file may lack it.
constexpr const char* kAlwaysWritten[] = {"thread_id", "endpoint", "user_id",      "language",
                                          "cwd",       "branch",   "conversation", "updated_at"};

// Whether `item` has what every record the store writes has: each of those members as text, and a
// non-blank "thread_id". Members beside them are someone's own and travel with the record.
bool has_record_shape(nb::handle item) {
    if (!py::is_dict(item)) return false;
    for (const char* member : kAlwaysWritten) {
        if (!py::is_str(py::get(item, nb::str(member)))) return false;
    }
    return py::len(thread_id_of(item)) > 0;
}

// Whether a write may replace the list `list` read at a place of kind `place`.
// Own folder: the list is the store's when it is empty or holds an object with a "thread_id" member
// (elements of no use, [3] or {"thread_id": null}, are dropped at the next write; a list with no
// such object at all, [{"id": 1}], is some other data put there).
// Named: the list is the store's only when every element has the shape of the store's records ([]
// included: an empty store); a chat export whose messages carry "thread_id" is not.
bool may_hold_sessions(nb::handle list, Place place) {
    if (place == Place::Named) {
        for (nb::handle item : list) {
            if (!has_record_shape(item)) return false;
        }
        return true;
    }
    if (py::len(list) == 0) return true;
    for (nb::handle item : list) {
        if (py::is_dict(item) && py::truthy(item.attr("__contains__")("thread_id"))) return true;
    }
    return false;
}

// The list of candidates in `document`, or None when it holds no list the store may take. Only the
// store's own file is read through a wrapping object's "sessions" member: the store never writes
// one, so at a named path it is someone else's document.
nb::object candidates_of(nb::handle document, Place place) {
    nb::object candidates = nb::none();
    if (py::is_list(document)) candidates = nb::borrow(document);
    if (py::is_dict(document) && place == Place::OwnFolder) candidates = py::get(document, "sessions");
    return py::is_list(candidates) && may_hold_sessions(candidates, place) ? candidates : nb::none();
}

// The candidates a regular file at `path` holds, or None with `stored` saying why the file is left
// alone. An empty file in the program's own folder holds nothing to keep; at a named path it is
// someone's (a `touch`ed profile, a placeholder), as the store never leaves a file empty.
nb::object read_candidates(nb::handle path, Place place, StoredSessions& stored) {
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
    if (py::len(data) == 0 && place == Place::OwnFolder) return nb::list();
    nb::object document = nb::none();
    nb::object candidates = nb::none();
    try {
        // A byte-order mark is refused too: the JSON reader does not take it.
        document = json::loads(data.attr("decode")("utf-8"));
        candidates = candidates_of(document, place);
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

nb::object own_location() { return user_home::config_folder() / nb::str(kFileName); }

Place place_of(nb::handle path) {
    nb::handle os = py::import("os");
    nb::object given = py::import("pathlib").attr("Path")(path);
    nb::object own;
    try {
        own = own_location();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return Place::Named;  // no home folder to tell: the stricter rule
    }
    if (!given.attr("name").equal(own.attr("name"))) return Place::Named;
    nb::handle abspath = os.attr("path").attr("abspath");
    if (abspath(given).equal(abspath(own))) return Place::OwnFolder;
    try {
        // The same folder by another name (a link to it, or the home folder spelled another way).
        return py::truthy(os.attr("path").attr("samefile")(given.attr("parent"), own.attr("parent"))) ? Place::OwnFolder
                                                                                                      : Place::Named;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e) || !e.matches(PyExc_OSError)) throw;
        return Place::Named;
    }
}

StoredSessions read_sessions(nb::handle path) {
    StoredSessions stored;
    // Links are followed only as far as they may be written through: one of another user's, or one
    // that ends where no file can be made, leaves the whole chain alone.
    user_files::WriteTarget target;
    try {
        target = user_files::write_target(path);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e) || !e.matches(PyExc_OSError)) throw;
        stored.left_alone_because = nb::str("cannot be read ({}){}").format(os_error_words(e), kLeftAsItIs);
        return stored;
    }
    if (!target.refused.is_none()) {
        stored.left_alone_because = target.refused + nb::str(kLeftAsItIs);
        return stored;
    }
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
        stored.left_alone_because =
            target.through_link
                ? nb::str("is a link to {}, which is {}{}").format(py::str(target.path), not_owned, kLeftAsItIs)
                : nb::str("is {}{}").format(not_owned, kLeftAsItIs);
        return stored;
    }
    nb::object candidates = read_candidates(path, place_of(path), stored);
    if (candidates.is_none()) return stored;
    for (nb::handle candidate : candidates) {
        if (py::is_dict(candidate) && py::len(thread_id_of(candidate)) > 0) stored.entries.append(candidate);
    }
    return stored;
}

nb::list load_entries(nb::handle path) { return read_sessions(path).entries; }

void save_entries(nb::handle path, nb::handle entries) {
    nb::object named = py::import("pathlib").attr("Path")(path);
    // A link stays a link: the file it leads to is the one replaced.
    user_files::WriteTarget at = user_files::write_target(named);
    if (!at.refused.is_none()) {
        raise_instance(nb::handle(PyExc_OSError)(nb::str("{} {}; left as it is").format(py::str(named), at.refused)));
    }
    nb::object target = at.path;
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
            named, nb::str("the recent sessions would exceed the {} MiB the store reads back; file left as it was")
                       .format(user_files::kMaxReadMiB));
    }
    // The rename would put a regular file in place of a device or FIFO (as root, the system's own),
    // or an owner-only file of ours in place of another account's.
    nb::object why_not = nb::none();
    if (py::truthy(target.attr("exists")())) {
        nb::object status = target.attr("stat")();
        if (!has_mode(status, "S_ISREG") && !has_mode(status, "S_ISDIR")) why_not = nb::str("not a regular file");
        if (has_mode(status, "S_ISREG")) why_not = user_home::why_foreign_owner(status);
    }
    if (!why_not.is_none()) {
        raise_instance(nb::handle(PyExc_OSError)(nb::str("{}: {}; left as it is").format(py::str(named), why_not)));
    }
    // Working folders and conversation titles are the user's own business: owner-only, like the
    // credentials next to them. At the far end of a link the folder is there already.
    if (!at.through_link) user_files::make_owner_only_dirs(target.attr("parent"));
    atomic_file::replace(target, data, kOwnerOnlyFile);
}

}  // namespace cli::thread_shelf
