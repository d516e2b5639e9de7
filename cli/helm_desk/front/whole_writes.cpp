// Standard output and error that write all they are given, and a standard output whose failure
// ends the program.
//
// With unbuffered standard streams (`python -u`, PYTHONUNBUFFERED) the host's text stream sits
// straight on the raw file and ignores how much a write took. A signal that interrupts a write to a
// slow pipe or terminal (Ctrl+C, a resize) leaves it short: the rest of the text is lost without a
// word, and a reader that left meanwhile goes unseen, as no further write meets the closed pipe.
// A buffered binary layer between them writes the rest after the signal, and so meets a closed
// pipe as BrokenPipeError. The buffered host streams have that layer already.
//
// A standard output that takes no more writes fails whichever write meets it first: a console
// print deep in the session, a prompt, or the host's flush at exit, each of which would report it
// its own way, or not at all. Its raw file is therefore the one of output_file_ending_on_failure,
// which ends the program at that first failed write (process_end.hpp).
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/front/internal.hpp"
#include "cli/helm_desk/front/process_end.hpp"

namespace cli::helm_desk {

namespace {

// The host's file under the text stream (straight under it, or under its buffered layer), or none
// when the stream is no text stream over a writing file of the host.
nb::object file_under(nb::handle stream) {
    nb::handle io = py::import("io");
    if (stream.is_none() || !nb::isinstance(stream, io.attr("TextIOWrapper"))) return nb::none();
    nb::object layer = nb::getattr(stream, "buffer", nb::none());
    if (nb::isinstance(layer, io.attr("BufferedWriter"))) layer = nb::getattr(layer, "raw", nb::none());
    if (!nb::isinstance(layer, io.attr("FileIO"))) return nb::none();
    return layer;
}

// The new layers get a raw file of their own on the same descriptor (not closing it): when they are
// collected at exit, the host's original stream, which the host falls back on while it shuts down,
// is still open. An unbuffered stream gets line buffering with write-through, which sends every
// line as soon as it is written (the program's writers flush after each write, so output goes out
// when it did before); a buffered one keeps its settings.
void relayer(const char* name, bool ends_on_failure) {
    nb::object stream = sys_stream_or_none(name);
    nb::object file = file_under(stream);
    if (file.is_none()) return;
    bool unbuffered = stream.attr("buffer").is(file);
    if (!unbuffered && !ends_on_failure) return;
    nb::handle io = py::import("io");
    nb::handle file_class = ends_on_failure ? output_file_ending_on_failure() : nb::handle(file.attr("__class__"));
    nb::object own_file = file_class(file.attr("fileno")(), "w", nb::arg("closefd") = false);
    own_file.attr("name") = nb::getattr(file, "name", nb::none());
    nb::object whole = io.attr("TextIOWrapper")(
        io.attr("BufferedWriter")(own_file), nb::arg("encoding") = stream.attr("encoding"),
        nb::arg("errors") = stream.attr("errors"),
        nb::arg("line_buffering") = unbuffered ? nb::object(nb::bool_(true)) : stream.attr("line_buffering"),
        nb::arg("write_through") = unbuffered ? nb::object(nb::bool_(true)) : stream.attr("write_through"));
    stream.attr("flush")();
    if (PySys_SetObject(name, whole.ptr()) != 0) throw nb::python_error();
}

}  // namespace

struct StandardStream {
    const char* name;
    bool ends_on_failure;
};

void give_standard_streams_whole_writes() {
    // A standard error that fails only drops what is written to it (console_io::warn).
    for (StandardStream stream : {StandardStream{"stdout", true}, StandardStream{"stderr", false}}) {
        try {
            relayer(stream.name, stream.ends_on_failure);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;  // a stream that cannot be re-layered keeps writing as before
        }
    }
}

}  // namespace cli::helm_desk
