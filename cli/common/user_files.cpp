#include "cli/common/user_files.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/runtime_class.hpp"
#include "cli/common/user_home.hpp"

namespace cli::user_files {

namespace {

constexpr int kOwnerOnlyFolder = 0700;
constexpr int kOwnerWrite = 0200;
constexpr int kWriteByOthers = 0022;  // group and others
constexpr char kTooLargeToRead[] = "file too large to read";

// The read, write and execute bits of an os.stat() result, e.g. 0644.
int permission_bits(nb::handle status) {
    return nb::cast<int>(py::import("stat").attr("S_IMODE")(status.attr("st_mode"))) & 0777;
}

// The refusal's own class: an OSError with errno EFBIG as well (a file system error like any other
// to whoever reads errno), told apart by its type from the system's EFBIG, a write past the
// process's file size limit.
nb::handle too_large_class() {
    static Kept shared;
    return shared.get_or_make([] {
        return runtime_class::package_exception("FileTooLargeError", PyExc_OSError,
                                                "A file is larger than the program reads or writes for it.");
    });
}

[[noreturn]] void refuse(nb::handle path, const char* why) {
    nb::object error = nb::handle(PyExc_OSError)(nb::str("{}: {}").format(py::str(path), why));
    raise_instance(error);
}

void require_regular(nb::handle path, nb::handle status, std::size_t max_bytes, StatusCheck check) {
    if (!py::truthy(py::import("stat").attr("S_ISREG")(status.attr("st_mode")))) refuse(path, "not a regular file");
    if (check) check(path, status);
    if (nb::cast<unsigned long long>(status.attr("st_size")) > max_bytes)
        refuse_too_large(path, nb::str(kTooLargeToRead));
}

bool is_missing(const nb::python_error& e) {
    return e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError);
}

// Why the missing name `at`, where a chain of links ends, cannot be created, or None.
nb::object why_not_created(nb::handle at) {
    nb::handle os = py::import("os");
    nb::object folder = at.attr("parent");
    nb::object status;
    try {
        status = os.attr("stat")(folder);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e) || !e.matches(PyExc_OSError)) throw;
        status = nb::none();
    }
    if (status.is_none() || !py::truthy(py::import("stat").attr("S_ISDIR")(status.attr("st_mode"))))
        return nb::str("is a link to {}, whose folder does not exist").format(py::str(at));
    nb::object foreign = user_home::why_foreign_owner(status);
    if (foreign.is_none()) return nb::none();
    return nb::str("is a link to {}, in a folder {}").format(py::str(at), foreign);
}

// Whether the link text `text` ends in a name only a folder has ("", "." or ".." after its last
// separator): the system then never reaches a file through it, while pathlib, which drops a
// trailing "/" or "/.", would name the file before it.
bool names_only_a_folder(nb::handle text) {
    nb::object last = py::import("os").attr("path").attr("basename")(text);
    return last.equal(nb::str("")) || last.equal(nb::str(".")) || last.equal(nb::str(".."));
}

}  // namespace

nb::bytes read_regular_file(nb::handle path, std::size_t max_bytes, StatusCheck check,
                            opened_file::LinkCheck link_check) {
    nb::handle os = py::import("os");
    // Checked before opening, so that opening a FIFO or a device never happens; decided on the open
    // descriptor, in case the name was swapped in between. O_NONBLOCK keeps even that open from
    // waiting on a FIFO writer.
    require_regular(path, os.attr("stat")(path), max_bytes, check);
    opened_file::Descriptor file = opened_file::open_for_reading(path, link_check);
    require_regular(path, os.attr("fstat")(file.fd()), max_bytes, check);
    nb::bytes data = opened_file::read_all(file.fd(), static_cast<long long>(max_bytes));
    if (py::len(data) > max_bytes) refuse_too_large(path, nb::str(kTooLargeToRead));
    return data;
}

void refuse_too_large(nb::handle path, nb::handle why) {
    raise_instance(too_large_class()(py::import("errno").attr("EFBIG"), why, py::str(path)));
}

bool is_too_large(const nb::python_error& e) { return e.matches(too_large_class()); }

WriteTarget write_target(nb::handle path) {
    nb::handle os = py::import("os");
    nb::handle is_link = py::import("stat").attr("S_ISLNK");
    WriteTarget target{py::import("pathlib").attr("Path")(path)};
    for (int hops = 0;; ++hops) {
        nb::object status;
        try {
            status = os.attr("lstat")(target.path);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e) || !is_missing(e)) throw;
            break;  // nothing there yet
        }
        if (!py::truthy(is_link(status.attr("st_mode")))) return target;
        if (hops == kMaxLinkHops) {
            nb::object loop = py::import("errno").attr("ELOOP");
            raise_instance(nb::handle(PyExc_OSError)(loop, os.attr("strerror")(loop), py::str(path)));
        }
        nb::object foreign = user_home::why_foreign_owner(status);
        if (!foreign.is_none()) {
            target.refused = hops == 0 ? nb::str("is a link {}").format(foreign)
                                       : nb::str("leads through {}, a link {}").format(py::str(target.path), foreign);
            return target;
        }
        nb::object text = os.attr("readlink")(target.path);
        if (names_only_a_folder(text)) {
            target.refused = hops == 0 ? nb::str("is a link to {}, which can only name a folder").format(text)
                                       : nb::str("leads through {}, a link to {}, which can only name a folder")
                                             .format(py::str(target.path), text);
            return target;
        }
        // Joined, not resolved: ".." in the link's text is the system's to take, from the folder the
        // link is in, exactly as opening the name does.
        target.path = target.path.attr("parent") / text;
        target.through_link = true;
    }
    if (target.through_link) target.refused = why_not_created(target.path);
    return target;
}

bool is_read_only(nb::handle status) { return (permission_bits(status) & kOwnerWrite) == 0; }

nb::str read_only_words(nb::handle status) {
    return nb::str("read-only (mode {:04o})").format(permission_bits(status));
}

int kept_mode(nb::handle status) { return permission_bits(status) & ~kWriteByOthers; }

void make_owner_only_dirs(nb::handle path) {
    nb::object folder = py::import("pathlib").attr("Path")(path);
    nb::list missing;  // innermost first
    for (nb::object at = folder; !py::truthy(at.attr("is_dir")());) {
        missing.append(at);
        nb::object parent = at.attr("parent");
        if (parent.equal(at)) break;  // a root that is not a folder: mkdir reports it
        at = parent;
    }
    for (size_t i = py::len(missing); i-- > 0;) {
        // exist_ok: another process may create the same folder meanwhile; a file in the way still fails.
        missing[i].attr("mkdir")(nb::arg("mode") = kOwnerOnlyFolder, nb::arg("exist_ok") = true);
    }
}

}  // namespace cli::user_files
