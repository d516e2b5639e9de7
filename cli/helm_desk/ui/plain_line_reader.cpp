#include "cli/helm_desk/ui/plain_line_reader.hpp"

#include "cli/common/daemon_call.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/undo_guard.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/process_end.hpp"
#include "cli/helm_desk/ui/prompt_line.hpp"

namespace cli::helm_desk {

namespace {

constexpr const char* kPlainPrompt = "\n> ";
constexpr const char* kStandardInputName = "standard input";
constexpr const char* kReaderThreadName = "orvelo-line-reader";

// Writes the placeholder (when there is one) and the prompt, and returns sys.stdin's readline.
// A process started with its standard input closed has no stdin object: nothing can ever be typed,
// which is end of input, not a failure. With standard output closed there is nowhere to show the
// prompt; the lines are still read.
nb::object show_prompt(nb::handle prompt, nb::handle placeholder) {
    nb::handle sys = py::import("sys");
    if (sys.attr("stdin").is_none()) raise(PyExc_EOFError, "");
    nb::object out = sys.attr("stdout");
    if (!out.is_none()) {
        try {
            if (py::is_nonempty_str(placeholder)) {
                out.attr("write")(nb::str("\n") + nb::borrow<nb::str>(placeholder) + nb::str("\n"));
            }
            out.attr("write")(prompt);
            out.attr("flush")();
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_BrokenPipeError)) end_for_closed_output();
            throw;
        }
    }
    return sys.attr("stdin").attr("readline");
}

nb::str finish_line(nb::handle read) {
    nb::str line = nb::str(read);
    if (py::len(line) == 0) raise(PyExc_EOFError, "");
    return nb::str(line.attr("rstrip")("\r\n"));
}

// A read of the plain line reader is under way: its thread waits in sys.stdin.readline.
bool line_reader_reading() {
    for (nb::handle thread : py::import("threading").attr("enumerate")()) {
        if (thread.attr("name").equal(nb::str(kReaderThreadName)) && py::truthy(thread.attr("is_alive")())) return true;
    }
    return false;
}

// The complete lines (and a line pushed without its end) a terminal in its line mode has ready:
// each read hands over one, and a look that finds nothing ready means nothing more is.
void take_terminal_lines(nb::handle stdin_object, nb::handle fd, StandardInputRest& rest) {
    nb::handle os = py::import("os");
    if (!os.attr("tcgetpgrp")(fd).equal(os.attr("getpgrp")())) return;
    nb::handle termios = py::import("termios");
    if (!py::truthy(nb::int_(termios.attr("tcgetattr")(fd)[3]) & termios.attr("ICANON"))) return;
    nb::object encoding = nb::getattr(stdin_object, "encoding", nb::none());
    if (!py::truthy(encoding)) encoding = nb::str("utf-8");
    nb::handle select = py::import("select").attr("select");
    nb::list watched;
    watched.append(fd);
    auto ready = [&] { return py::len(select(watched, nb::list(), nb::list(), 0)[0]) > 0; };
    nb::str text("");
    while (py::len(text) < kMostReadAheadBytes && ready()) {
        nb::object data = os.attr("read")(fd, kMostReadAheadBytes);
        if (py::len(data) == 0) break;  // end of input
        text = nb::str(text + data.attr("decode")(encoding, "replace"));
    }
    const bool full = py::len(text) >= kMostReadAheadBytes;
    nb::list pieces = nb::list(text.attr("split")("\n"));
    nb::object last = pieces.attr("pop")();  // what follows the last line's end
    if (py::len(last) > 0) {
        if (full)
            rest.more_unread = true;  // a line the bound cut
        else
            pieces.append(last);  // pushed without its end
    }
    if (full && ready()) rest.more_unread = true;
    for (nb::handle piece : pieces) rest.lines.append(piece.attr("rstrip")("\r"));
}

// A pipe's or a file's rest, through sys.stdin (which may hold part of it already), the descriptor
// made non-blocking for the while: a read that would wait ends the rest.
void take_stream_rest(nb::handle stdin_object, nb::handle fd, StandardInputRest& rest) {
    nb::handle os = py::import("os");
    const bool regular_file = py::truthy(py::import("stat").attr("S_ISREG")(os.attr("fstat")(fd).attr("st_mode")));
    nb::object was_blocking = nb::none();
    if (!regular_file) {
        if (!nb::hasattr(os, "set_blocking")) return;
        was_blocking = os.attr("get_blocking")(fd);
        os.attr("set_blocking")(fd, false);
    }
    UndoGuard blocking_back([&] {
        if (!was_blocking.is_none()) os.attr("set_blocking")(fd, was_blocking);
    });
    Py_ssize_t left = kMostReadAheadBytes;
    while (true) {
        // One character past the bound tells a line that ends within it from one it cuts, and
        // whether anything follows the lines taken.
        nb::object line = stdin_object.attr("readline")(left + 1);
        const Py_ssize_t length = py::len(line);
        if (length == 0) break;
        if (length > left) {
            rest.more_unread = true;
            break;
        }
        left -= length;
        rest.lines.append(line.attr("rstrip")("\r\n"));
    }
}

}  // namespace

StandardInputRest lines_standard_input_holds() {
    StandardInputRest rest;
    nb::object stdin_object = py::import("sys").attr("stdin");
    if (stdin_object.is_none() || line_reader_reading()) return rest;
    // What was taken before a read failed is kept; the rest is not ours to get.
    best_effort([&] {
        nb::object fd = stdin_object.attr("fileno")();
        if (py::truthy(py::import("os").attr("isatty")(fd)))
            take_terminal_lines(stdin_object, fd, rest);
        else
            take_stream_rest(stdin_object, fd, rest);
    });
    return rest;
}

// A standard input that cannot be read (a write-only descriptor, as nohup leaves one when it finds a
// terminal; a terminal that now belongs to another job) fails the read with the host's OSError: that
// one is raised again, named for the stream, so the run reports it as a file it could not use, in
// one line.
void raise_named_read_failure(nb::handle exc) {
    if (!nb::isinstance(exc, nb::handle(PyExc_OSError)) || !nb::getattr(exc, "filename", nb::none()).is_none()) return;
    nb::object named = nb::handle(PyExc_OSError)(exc.attr("errno"), exc.attr("strerror"), kStandardInputName);
    raise_from(named, exc);
}

nb::str read_raw_shell_input(nb::handle prompt, nb::handle placeholder) {
    nb::object readline = show_prompt(prompt, placeholder);
    nb::object read;
    try {
        read = readline();
    } catch (nb::python_error& e) {
        raise_named_read_failure(e.value());
        throw;
    }
    return finish_line(read);
}

Task<nb::object> read_plain_line() {
    nb::object readline = show_prompt(nb::str(kPlainPrompt), interactive_placeholder());
    nb::object read;
    try {
        read = co_await call_in_daemon_thread(std::move(readline), kReaderThreadName);
    } catch (nb::python_error& e) {
        raise_named_read_failure(e.value());
        throw;
    }
    co_return finish_line(read);
}

}  // namespace cli::helm_desk
