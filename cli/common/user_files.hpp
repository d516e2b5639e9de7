// The small files the program keeps for the user (credentials, recent sessions, generated files):
// bounded reads that only ever touch regular files, and folders created owner-only.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

#include "cli/common/opened_file.hpp"

namespace cli::user_files {

namespace nb = nanobind;

// Largest file `read_regular_file` accepts. The program's own files stay far below it (a credentials
// record is a few hundred bytes, 200 recent sessions a few hundred KiB).
constexpr std::size_t kMaxReadBytes = 4 * 1024 * 1024;
// The same limit in MiB, as messages name it.
constexpr std::size_t kMaxReadMiB = kMaxReadBytes / (1024 * 1024);

// A further condition on the file read_regular_file reads: called with the path and an os.stat()
// result (of the name before opening, then of the open descriptor), it raises OSError to refuse.
using StatusCheck = void (*)(nb::handle path, nb::handle status);

// The whole content of `path` (str or os.PathLike) as bytes. Anything but a regular file (a FIFO, a
// device, a link to /dev/zero, a folder), a file `check` refuses and a file larger than `max_bytes`
// raise OSError without being read, in that order; a FIFO or device is never opened, so the call
// cannot block on it. Missing or unreadable files raise the host's OSError as usual. The name is
// checked first, then opened once, and the open descriptor is checked again and read: what is read
// is the file that passed. With `link_check`, a link at `path` is followed only when `link_check`
// accepts the status of that link itself (opened_file::open_for_reading).
nb::bytes read_regular_file(nb::handle path, std::size_t max_bytes = kMaxReadBytes, StatusCheck check = nullptr,
                            opened_file::LinkCheck link_check = nullptr);

// Raises the refusal of `path` for its size, cli.FileTooLargeError(EFBIG, why, str(path)) (an
// OSError, shared by every module of the package): read_regular_file's for a file larger than its
// limit, and a writer's for text the reader would refuse.
[[noreturn]] void refuse_too_large(nb::handle path, nb::handle why);

// Whether `e` is that refusal, by its class: not a file that is missing, unreadable or no regular
// file, nor a write the system refused for the process's file size limit (errno EFBIG too).
bool is_too_large(const nb::python_error& e);

// Longest chain of links write_target follows, as the system's own limit (Linux: 40).
constexpr int kMaxLinkHops = 40;

// Where a whole-file write of `path` lands so that a link there stays a link (a dotfile manager's
// link into a synced folder keeps being the file that is updated).
struct WriteTarget {
    // `path` itself (a pathlib.Path) when its last component is no link; else the name the chain of
    // links there ends at, each link read from itself and a relative one taken from its own folder.
    nb::object path;
    bool through_link = false;
    // None when that name may be written; else why not, completing "<path> ...": a link on the way
    // that belongs to another user (root counts as the user's, as for every file the program
    // trusts), a link whose text ends in a name only a folder has ("x/", "x/.", ".."), or a chain
    // that ends at a missing name whose folder is missing or another user's (no folder is made at
    // the far end of a link: a synced folder not there yet stays as it is).
    nb::object refused = nb::none();
};

// Follows the links at `path` without writing anything. Whether the file at the end may be replaced
// (its owner, its kind, its content) is the caller's to judge. Raises OSError (errno ELOOP) for a
// chain longer than kMaxLinkHops, and the host's OSError for a link that cannot be read.
WriteTarget write_target(nb::handle path);

// Whether the file of `status` (an os.stat() result) is one its owner made read-only: no write bit
// for the owner (on Windows, the read-only attribute). Such a file is left as it is, whoever could
// still write it (root, or anyone through a rename in its folder).
bool is_read_only(nb::handle status);

// "read-only (mode 0444)": how a line names such a file.
nb::str read_only_words(nb::handle status);

// The mode a file written in place of the one of `status` keeps: who may read it stays as its owner
// set it (the file holds nothing that works as a login), but never write by group or others (a file
// others may change could steer what the program does next), nor the set-id and sticky bits.
int kept_mode(nb::handle status);

// Creates the folder `path` and every missing ancestor, each owner-only (0700). Folders that exist
// keep the mode their owner gave them. Raises the host's OSError (e.g. FileExistsError when a
// non-folder is in the way).
void make_owner_only_dirs(nb::handle path);

}  // namespace cli::user_files
