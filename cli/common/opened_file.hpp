// Opening a file once and deciding on what was opened. A check of a name followed by an open of
// the same name lets whoever can write a folder on the way swap the file in between; these helpers
// open first and judge the open descriptor (its os.fstat(), its file system), so the bytes read
// are those of the file that passed.
#pragma once

#include <utility>

#include <nanobind/nanobind.h>

namespace cli::opened_file {

namespace nb = nanobind;

// A further condition on a link's own os.lstat() result; raises OSError to refuse the link.
using LinkCheck = void (*)(nb::handle path, nb::handle link_status);

// An open descriptor (an int) that is closed when this goes out of scope, unless released.
class Descriptor {
public:
    explicit Descriptor(nb::object fd) : fd_(std::move(fd)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&&) noexcept = default;  // the moved-from one closes nothing
    ~Descriptor();
    nb::handle fd() const { return fd_; }
    // The descriptor, no longer closed here.
    nb::object release();

private:
    nb::object fd_;
};

// Opens `path` (str or os.PathLike) for reading, without waiting on a FIFO's writer and without
// taking a terminal as the process's own (O_NONBLOCK, O_NOCTTY). Links on the way are followed when
// `link_check` is null. Otherwise the last component is never followed by name: a link there is
// read once from the link itself (on Linux through an O_PATH descriptor of it, elsewhere between
// two os.lstat() that must agree), `link_check` judges that link's own status, and only the target
// it names is opened. Raises the host's OSError when the file cannot be opened.
Descriptor open_for_reading(nb::handle path, LinkCheck link_check = nullptr);

// Whether two os.stat() results are of one file (device and inode).
bool same_file(nb::handle a, nb::handle b);

// Whether the open descriptor `fd` is a file of the process file system (/proc), whose files show
// the reading process's own memory, environment and command line: by the file system's magic number
// on Linux, elsewhere by the device of "/proc" when there is one.
bool on_process_file_system(nb::handle fd);

// Every byte of the open descriptor `fd`, read to its end; at most `max_bytes` + 1 when a limit is
// given (one byte past the limit tells a file that grew from one that fits). Closes nothing.
nb::bytes read_all(nb::handle fd, long long max_bytes = -1);

}  // namespace cli::opened_file
