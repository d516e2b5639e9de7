#include "cli/common/atomic_file.hpp"

#include <functional>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/undo_guard.hpp"

namespace cli::atomic_file {

namespace {

constexpr int kSiblingRandomBytes = 8;  // 16 hexadecimal digits in the name
constexpr int kOwnerOnly = 0600;
constexpr int kGroupBits = 0070;

// Creates a fresh sibling exclusively; a name clash (vanishingly rare) just draws another name.
std::pair<nb::object, nb::object> create_sibling(nb::handle target, int mode) {
    nb::handle os = py::import("os");
    nb::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    flags = flags | nb::getattr(os, "O_BINARY", nb::int_(0));  // Windows: no newline translation
    nb::object parent = target.attr("parent");
    nb::object stem = target.attr("stem");
    for (int attempt = 0;; ++attempt) {
        nb::object name = stem + nb::str(".") + py::import("secrets").attr("token_hex")(kSiblingRandomBytes) +
                          nb::str(".tmp");
        nb::object tmp = parent / name;
        try {
            nb::object fd = os.attr("open")(tmp, flags, mode);
            return {tmp, fd};
        } catch (nb::python_error& e) {
            if (attempt >= 16 || !e.matches(PyExc_FileExistsError)) throw;
        }
    }
}

// Writes `data` to a fresh sibling of `path` created with `mode`, lets `prepare` set what the file's
// descriptor allows (before any byte is written), and renames the sibling over `path`.
void write_sibling_and_rename(nb::handle path, nb::handle data, int mode,
                              const std::function<void(nb::handle fd)>& prepare) {
    nb::handle os = py::import("os");
    nb::object target = py::import("pathlib").attr("Path")(path);
    std::pair<nb::object, nb::object> sibling = create_sibling(target, mode);
    nb::object tmp = sibling.first;
    nb::object fd = sibling.second;
    // Our own sibling goes unless it took the target's place.
    UndoGuard remove_sibling([&] { tmp.attr("unlink")(nb::arg("missing_ok") = true); });
    UndoGuard close_fd([&] { os.attr("close")(fd); });
    if (prepare) prepare(fd);
    nb::object file = os.attr("fdopen")(fd, "wb");
    close_fd.release();  // the file owns the descriptor now
    UndoGuard close_file([&] { file.attr("close")(); });
    file.attr("write")(data);
    file.attr("flush")();
    os.attr("fsync")(file.attr("fileno")());
    file.attr("close")();  // here too: a close that fails fails the write
    os.attr("replace")(tmp, target);
    remove_sibling.release();
}

}  // namespace

nb::list leftover_siblings(nb::handle path) {
    nb::object target = py::import("pathlib").attr("Path")(path);
    nb::str stem = nb::borrow<nb::str>(target.attr("stem"));
    nb::handle re = py::import("re");
    nb::object pattern = nb::str("{}\\.[0-9a-f]{{{}}}\\.tmp").format(re.attr("escape")(stem), kSiblingRandomBytes * 2);
    nb::list found;
    nb::object names;
    try {
        names = py::import("os").attr("listdir")(target.attr("parent"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return found;  // no folder, or one that cannot be listed: nothing to find
    }
    for (nb::handle name : names) {
        if (!re.attr("fullmatch")(pattern, name).is_none()) found.append(target.attr("parent") / name);
    }
    return found;
}

void replace(nb::handle path, nb::handle data, int mode) { write_sibling_and_rename(path, data, mode, nullptr); }

void replace_with_permissions(nb::handle path, nb::handle data, int mode, nb::handle group) {
#ifdef _WIN32
    (void)group;
    write_sibling_and_rename(path, data, mode, nullptr);
#else
    write_sibling_and_rename(path, data, kOwnerOnly, [&](nb::handle fd) {
        nb::handle os = py::import("os");
        int kept = mode;
        nb::object made_with = os.attr("fstat")(fd).attr("st_gid");
        if (!group.is_none() && !made_with.equal(group)) {
            try {
                os.attr("fchown")(fd, -1, group);
            } catch (nb::python_error& e) {
                if (!is_ordinary(e) || !e.matches(PyExc_PermissionError)) throw;
                kept &= ~kGroupBits;  // they were for a group the file cannot have
            }
        }
        os.attr("fchmod")(fd, kept);
    });
#endif
}

}  // namespace cli::atomic_file
