// Standard output and error that write all they are given.
//
// With unbuffered standard streams (`python -u`, PYTHONUNBUFFERED) the host's text stream sits
// straight on the raw file and ignores how much a write took. A signal that interrupts a write to a
// slow pipe or terminal (Ctrl+C, a resize) leaves it short: the rest of the text is lost without a
// word, and a reader that left meanwhile goes unseen, as no further write meets the closed pipe.
// A buffered binary layer between them writes the rest after the signal, and so meets a closed
// pipe as BrokenPipeError. The buffered host streams have that layer already.
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

// The text stream over a raw file, or none when the stream already writes whole (or is no file).
nb::object raw_file_under(nb::handle stream) {
    nb::handle io = py::import("io");
    if (stream.is_none() || !nb::isinstance(stream, io.attr("TextIOWrapper"))) return nb::none();
    nb::object layer = nb::getattr(stream, "buffer", nb::none());
    if (!nb::isinstance(layer, io.attr("RawIOBase"))) return nb::none();
    return layer;
}

// The new layers get a raw file of their own on the same descriptor (not closing it): when they are
// collected at exit, the host's original stream, which the host falls back on while it shuts down,
// is still open. Line buffering with write-through sends every line as soon as it is written, and
// the program's writers flush after each write, so output goes out when it did before.
void give_buffered_layer(const char* name) {
    nb::object stream = sys_stream_or_none(name);
    nb::object raw = raw_file_under(stream);
    if (raw.is_none()) return;
    nb::handle io = py::import("io");
    nb::object own_raw = raw.attr("__class__")(raw.attr("fileno")(), "w", nb::arg("closefd") = false);
    own_raw.attr("name") = nb::getattr(raw, "name", nb::none());
    nb::object whole = io.attr("TextIOWrapper")(
        io.attr("BufferedWriter")(own_raw), nb::arg("encoding") = stream.attr("encoding"),
        nb::arg("errors") = stream.attr("errors"), nb::arg("line_buffering") = true,
        nb::arg("write_through") = true);
    stream.attr("flush")();
    if (PySys_SetObject(name, whole.ptr()) != 0) throw nb::python_error();
}

}  // namespace

void give_standard_streams_whole_writes() {
    for (const char* name : {"stdout", "stderr"}) {
        try {
            give_buffered_layer(name);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;  // a stream that cannot be re-layered keeps writing as before
        }
    }
}

}  // namespace cli::helm_desk
