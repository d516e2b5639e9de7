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

// Whether `item` has what every record the store has ever written carries: a non-blank text
// "thread_id" and a text "updated_at". Other members may be missing (added since, and added at the
// next write) or someone's own (they travel with the record).
bool has_record_shape(nb::handle item) {
    if (!py::is_dict(item)) return false;
    nb::object thread_id = py::get(item, "thread_id");
    return py::is_str(thread_id) && py::len(py::strip(thread_id)) > 0 && py::is_str(py::get(item, "updated_at"));
}

// The document's candidates: a list's elements, or those of an object's "sessions" list; None for
// anything else.
nb::object candidates_in(nb::handle document) {
    if (py::is_list(document)) return nb::borrow(document);
    if (py::is_dict(document)) {
        nb::object sessions = py::get(document, "sessions");
        if (py::is_list(sessions)) return sessions;
    }
    return nb::none();
}

// Why a write may not replace `document` (parsed, holding `candidates` of which `sessions` qualify)
// at a place of kind `place`, completing "<path> ..."; None when it may.
// Chosen: the list is the store's when it is empty or holds an object with a "thread_id" member
// (elements of no use, [3] or {"thread_id": null}, are dropped at the next write; a list with no
// such object at all, [{"id": 1}], is some other data put there). A wrapping object is replaced by
// the plain list only when "sessions" is all it holds.
// Named: only a plain list of at most kMaxSessions records of the store's shape ([] included: an
// empty store); a chat export whose messages carry "thread_id" but no "updated_at" is not.
nb::object why_not_written(nb::handle document, nb::handle candidates, size_t sessions, Place place) {
    nb::str not_a_list("does not read as a list of recent sessions");
    if (candidates.is_none()) return not_a_list;
    if (place == Place::Named) {
        bool store_shape = py::is_list(document);
        for (nb::handle item : candidates) store_shape = store_shape && has_record_shape(item);
        // The store never writes more: another tool's list of threads, whose cut would lose records.
        if (store_shape && py::len(candidates) > kMaxSessions) {
            return nb::str("holds {} sessions, more than the {} the program keeps")
                .format(py::len(candidates), kMaxSessions);
        }
        if (store_shape) return nb::none();
        // Listed when it holds sessions, so the line says what keeps it from being written.
        if (sessions == 0) return not_a_list;
        if (!py::is_list(document)) return nb::str("is not a plain list of recent sessions");
        return nb::str(
            "holds entries that are not recent sessions (each needs a text \"thread_id\" and "
            "\"updated_at\")");
    }
    bool ours = py::len(candidates) == 0;
    for (nb::handle item : candidates) {
        if (py::is_dict(item) && py::truthy(item.attr("__contains__")("thread_id"))) ours = true;
    }
    if (!ours) return not_a_list;
    if (py::is_dict(document) && py::len(document) > 1) return nb::str("holds more than the recent sessions");
    return nb::none();
}

// Reads the regular file at `path` into `stored`: its qualifying entries, and why a write may not
// replace it. An empty file at a chosen place holds nothing to keep; at a named path it is someone's
// (a `touch`ed profile, a placeholder), as the store never leaves a file empty.
void read_regular(nb::handle path, Place place, StoredSessions& stored) {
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
        return;
    }
    if (py::len(data) == 0 && place == Place::Chosen) return;
    nb::object document = nb::none();
    nb::object candidates = nb::none();
    try {
        // A byte-order mark is refused too: the JSON reader does not take it.
        document = json::loads(data.attr("decode")("utf-8"));
        candidates = candidates_in(document);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
    if (!candidates.is_none()) {
        for (nb::handle candidate : candidates) {
            if (py::is_dict(candidate) && py::len(thread_id_of(candidate)) > 0) stored.entries.append(candidate);
        }
    }
    nb::object why = why_not_written(document, candidates, py::len(stored.entries), place);
    if (!why.is_none()) stored.left_alone_because = why + nb::str(kLeftAsItIs);
}

// Whether `given` and `own` name one file: the same name in the same folder, by whatever name the
// folder is reached (a link to it, or the home folder spelled another way).
bool same_place(nb::handle given, nb::handle own) {
    if (!given.attr("name").equal(own.attr("name"))) return false;
    nb::handle path_functions = py::import("os").attr("path");
    if (path_functions.attr("abspath")(given).equal(path_functions.attr("abspath")(own))) return true;
    try {
        return py::truthy(path_functions.attr("samefile")(given.attr("parent"), own.attr("parent")));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e) || !e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// Where a write of `path` lands: the end of the chain of links there, or `path` itself when it is
// no link or the chain may not be written through.
nb::object write_landing(nb::handle path) {
    try {
        user_files::WriteTarget at = user_files::write_target(path);
        if (at.refused.is_none()) return at.path;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e) || !e.matches(PyExc_OSError)) throw;
    }
    return nb::borrow(path);
}

}  // namespace

nb::object own_location() { return user_home::config_folder() / nb::str(kFileName); }

bool is_own_location(nb::handle path) {
    nb::object given = py::import("pathlib").attr("Path")(path);
    nb::object own;
    try {
        own = own_location();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;  // no home folder to tell
    }
    // Also where the writes land: a link of any name to the own file, or the file the own file links
    // to, is the one file either way.
    return same_place(given, own) || same_place(write_landing(given), write_landing(own));
}

StoredSessions read_sessions(nb::handle path, Place place) {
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
    // The user's way of saying "keep it as it is" (a frozen history, a file shared read-only).
    if (user_files::is_read_only(status)) {
        nb::str read_only = user_files::read_only_words(status);
        stored.left_alone_because =
            target.through_link
                ? nb::str("is a link to {}, which is {}{}").format(py::str(target.path), read_only, kLeftAsItIs)
                : nb::str("is {}{}").format(read_only, kLeftAsItIs);
    }
    read_regular(path, place, stored);
    return stored;
}

nb::list load_entries(nb::handle path) { return read_sessions(path, Place::Chosen).entries; }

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
    nb::object replaced = nb::none();  // the status of the regular file the write replaces
    if (py::truthy(target.attr("exists")())) {
        nb::object status = target.attr("stat")();
        if (!has_mode(status, "S_ISREG") && !has_mode(status, "S_ISDIR")) why_not = nb::str("not a regular file");
        if (has_mode(status, "S_ISREG")) {
            replaced = status;
            why_not = user_home::why_foreign_owner(status);
            if (why_not.is_none() && user_files::is_read_only(status)) why_not = user_files::read_only_words(status);
        }
    }
    if (!why_not.is_none()) {
        raise_instance(nb::handle(PyExc_OSError)(nb::str("{}: {}; left as it is").format(py::str(named), why_not)));
    }
    // Working folders and conversation titles are the user's own business: owner-only, like the
    // credentials next to them, unless the user opened the file up. At the far end of a link the
    // folder is there already.
    if (!at.through_link) user_files::make_owner_only_dirs(target.attr("parent"));
    if (replaced.is_none()) {
        // Whatever the umask: one that takes the owner's write bit would make the file read as one its
        // owner made read-only at the next run, and no later session would be recorded.
        atomic_file::replace_with_permissions(target, data, kOwnerOnlyFile, nb::none());
    } else {
        atomic_file::replace_with_permissions(target, data, user_files::kept_mode(replaced), replaced.attr("st_gid"));
    }
}

}  // namespace cli::thread_shelf
