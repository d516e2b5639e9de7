/*
 * Writes to whichever objects sys.stdout and sys.stderr are at the moment of each call, and
 * flushes after every write so output keeps its order. Of these functions, only warn swallows
 * ordinary failures.
 */
#include "cli/common/console_io.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"

namespace cli::console_io {

namespace {
// A deleted or None entry raises RuntimeError, e.g. "lost sys.stdout". The borrowed pointer
// becomes an owned reference before any other host call.
nb::object sys_stream(const char* name) {
    PyObject* s = PySys_GetObject(name);  // borrowed
    if (!s || s == Py_None) raise(PyExc_RuntimeError, std::string("lost sys.") + name);
    return nb::borrow(s);
}

void write_to(nb::handle stream, nb::handle text) {
    stream.attr("write")(text);
    stream.attr("flush")();
}
}  // namespace

nb::object stdout_stream() { return sys_stream("stdout"); }
nb::object stderr_stream() { return sys_stream("stderr"); }

void write_out(nb::handle text) { write_to(stdout_stream(), text); }
void write_out(std::string_view utf8) { write_out(py::text(utf8)); }

void print_line(nb::handle text) {
    nb::object out = stdout_stream();
    out.attr("write")(text);
    out.attr("write")("\n");
    out.attr("flush")();
}
void print_line(std::string_view utf8) { print_line(py::text(utf8)); }

void write_err(std::string_view utf8) { write_to(stderr_stream(), py::text(utf8)); }

void warn(nb::handle text) {
    try {
        nb::object line = nb::str("orvelo: ") + text::strip_control(text) + nb::str("\n");
        write_to(stderr_stream(), line);
    } catch (nb::python_error& e) {
        // Only interrupts and other non-ordinary errors leave; a missing stream or a failing write
        // just drops the warning.
        if (!is_ordinary(e)) throw;
    }
}

}  // namespace cli::console_io
