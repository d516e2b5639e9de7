#include "cli/common/opened_file.hpp"

#ifdef __linux__
#include <sys/vfs.h>
#endif

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/undo_guard.hpp"

namespace cli::opened_file {

namespace {

#ifdef __linux__
constexpr long kProcSuperMagic = 0x9fa0;  // PROC_SUPER_MAGIC of <linux/magic.h>
#endif

nb::object optional_flag(nb::handle os, const char* name) { return nb::getattr(os, name, nb::int_(0)); }

nb::object reading_flags(nb::handle os) {
    return os.attr("O_RDONLY") | optional_flag(os, "O_NONBLOCK") | optional_flag(os, "O_NOCTTY") |
           optional_flag(os, "O_BINARY");
}

bool is_link_loop(const nb::python_error& e) {
    if (!e.matches(PyExc_OSError)) return false;
    nb::object number = nb::getattr(e.value(), "errno", nb::none());
    nb::handle errno_module = py::import("errno");
    // ELOOP where POSIX says so; FreeBSD answers O_NOFOLLOW on a link with EMLINK.
    return number.equal(errno_module.attr("ELOOP")) || number.equal(errno_module.attr("EMLINK"));
}

[[noreturn]] void refuse_changed(nb::handle path) {
    raise_instance(nb::handle(PyExc_OSError)(nb::str("{}: changed while it was being opened").format(py::str(path))));
}

// The target text of the link `name` in the open folder `folder_fd`, judged by `link_check` on the
// status of that same link.
nb::object trusted_link_target(nb::handle path, nb::handle name, nb::handle folder_fd, LinkCheck link_check) {
    nb::handle os = py::import("os");
    nb::handle is_link = py::import("stat").attr("S_ISLNK");
    if (nb::hasattr(os, "O_PATH")) {
        Descriptor link(
            os.attr("open")(name, os.attr("O_PATH") | os.attr("O_NOFOLLOW"), nb::arg("dir_fd") = folder_fd));
        nb::object status = os.attr("stat")(link.fd());
        if (!py::truthy(is_link(status.attr("st_mode")))) refuse_changed(path);
        link_check(path, status);
        return os.attr("readlink")(nb::str(""), nb::arg("dir_fd") = link.fd());
    }
    nb::object before = os.attr("lstat")(name, nb::arg("dir_fd") = folder_fd);
    if (!py::truthy(is_link(before.attr("st_mode")))) refuse_changed(path);
    link_check(path, before);
    nb::object target = os.attr("readlink")(name, nb::arg("dir_fd") = folder_fd);
    nb::object after = os.attr("lstat")(name, nb::arg("dir_fd") = folder_fd);
    if (!same_file(before, after) || !before.attr("st_uid").equal(after.attr("st_uid"))) refuse_changed(path);
    return target;
}

}  // namespace

Descriptor::~Descriptor() {
    if (!fd_.is_valid() || fd_.is_none()) return;
    undo_quietly([&] { py::import("os").attr("close")(fd_); });  // keeps an error in flight as it is
}

nb::object Descriptor::release() {
    nb::object fd = std::move(fd_);
    fd_ = nb::none();
    return fd;
}

Descriptor open_for_reading(nb::handle path, LinkCheck link_check) {
    nb::handle os = py::import("os");
    nb::object flags = reading_flags(os);
    // Without lookups relative to an open folder (Windows) there are no owners to check either.
    bool relative_lookups = py::truthy(os.attr("supports_dir_fd").attr("__contains__")(os.attr("open")));
    if (!link_check || !relative_lookups) return Descriptor(os.attr("open")(path, flags));
    // Every name below is looked up in the one folder opened here, so a folder swapped on the way
    // meanwhile changes nothing; a relative link target is read from that folder too, as the link
    // itself would be.
    nb::object text = os.attr("fspath")(path);
    nb::object folder = os.attr("path").attr("dirname")(text);
    nb::object name = os.attr("path").attr("basename")(text);
    if (!py::truthy(folder)) folder = os.attr("curdir");
    // O_PATH where there is one: a folder the account may search but not list still serves.
    nb::object folder_flags = nb::hasattr(os, "O_PATH") ? os.attr("O_PATH") : os.attr("O_RDONLY");
    Descriptor folder_fd(os.attr("open")(folder, folder_flags | optional_flag(os, "O_DIRECTORY")));
    try {
        return Descriptor(
            os.attr("open")(name, flags | optional_flag(os, "O_NOFOLLOW"), nb::arg("dir_fd") = folder_fd.fd()));
    } catch (nb::python_error& e) {
        if (!is_link_loop(e)) throw;
    }
    nb::object target = trusted_link_target(path, name, folder_fd.fd(), link_check);
    return Descriptor(os.attr("open")(target, flags, nb::arg("dir_fd") = folder_fd.fd()));
}

bool same_file(nb::handle a, nb::handle b) {
    return a.attr("st_dev").equal(b.attr("st_dev")) && a.attr("st_ino").equal(b.attr("st_ino"));
}

bool on_process_file_system(nb::handle fd) {
#ifdef __linux__
    struct statfs about{};
    if (::fstatfs(nb::cast<int>(fd), &about) == 0) return static_cast<long>(about.f_type) == kProcSuperMagic;
#endif
    nb::handle os = py::import("os");
    nb::object proc;
    try {
        proc = os.attr("stat")(nb::str("/proc"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    return os.attr("fstat")(fd).attr("st_dev").equal(proc.attr("st_dev"));
}

nb::bytes read_all(nb::handle fd, long long max_bytes) {
    // A second descriptor of the same open file: closing the reader leaves `fd` to its owner.
    nb::handle os = py::import("os");
    nb::object copy = os.attr("dup")(fd);
    UndoGuard close_copy([&] { os.attr("close")(copy); });
    nb::object reader = os.attr("fdopen")(copy, "rb");
    close_copy.release();  // the reader owns the copy now
    UndoGuard close_reader([&] { reader.attr("close")(); });
    nb::object data = max_bytes < 0 ? reader.attr("read")() : reader.attr("read")(max_bytes + 1);
    return nb::borrow<nb::bytes>(data);
}

}  // namespace cli::opened_file
