// Terminal set-up at start, terminal capability tests, the console builder, notices and the two
// value helpers every configuration step uses.
#include <nanobind/stl/string.h>

#include "cli/common/arg_checks.hpp"
#include "cli/common/env.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"
#include "cli/helm_desk/front/process_end.hpp"

namespace cli::helm_desk {

namespace {

// Code page passed to both SetConsoleOutputCP and SetConsoleCP.
constexpr long kUtf8CodePage = 65001;
// GetStdHandle identifiers for standard output and standard error.
constexpr long kStdOutputHandle = -11;
constexpr long kStdErrorHandle = -12;
// Mode bits OR'd into the console's current mode, so no bit already set is ever cleared.
constexpr unsigned long kEnableProcessedOutput = 0x0001;
constexpr unsigned long kEnableVirtualTerminalProcessing = 0x0004;

// Terminal programs whose presence vouches for ANSI support on Windows consoles without VT mode.
constexpr const char* kAnsiTerminalVariables[] = {"WT_SESSION", "ANSICON", "TERM", "ConEmuANSI", "TERM_PROGRAM"};

// `stream.isatty()` for an existing stream; ordinary errors count as "not a terminal".
bool stream_is_terminal(nb::handle stream) {
    try {
        // A missing stream, None when the process has no such stream, counts as no terminal.
        if (stream.is_none()) return false;
        return py::truthy(stream.attr("isatty")());
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// Terminal types that take text only: no colour, no cursor movement, no mode switches. The line
// editing and terminal libraries the program uses treat the same two names as dumb.
constexpr const char* kDumbTerminalTypes[] = {"dumb", "unknown"};

nb::str stdout_encoding_lower() {
    nb::object stream = sys_stream_or_none("stdout");
    nb::object encoding = stream.is_none() ? nb::none() : nb::getattr(stream, "encoding", nb::none());
    // An empty string is returned when stdout or its encoding is missing, so a caller's "utf" test
    // is then false.
    if (!py::truthy(encoding)) return nb::str("");
    return py::lower(encoding);
}

}  // namespace

bool is_truthy_env(nb::handle value) {
    // Only str or None is accepted; the word is stripped and lower-cased before comparison, so "
    // Yes " is true and "2" is false.
    arg_checks::text_or_none(value, "_is_truthy_env", "value");
    if (value.is_none()) return false;
    nb::str word = py::lower(py::strip(value));
    for (const char* truthy : {"1", "true", "yes", "on"}) {
        if (word.equal(nb::str(truthy))) return true;
    }
    return false;
}

nb::object clean_optional_str(nb::handle value) {
    if (value.is_none()) return nb::none();
    nb::str cleaned = py::strip(value);
    // Whitespace-only text becomes None, so a blank setting counts as unset.
    if (py::len(cleaned) == 0) return nb::none();
    return cleaned;
}

bool is_windows_runtime() { return nb::str(py::import("os").attr("name")).equal(nb::str("nt")); }

bool reconfigure_utf8_stream(nb::handle stream) {
    if (stream.is_none()) return false;
    nb::object reconfigure = nb::getattr(stream, "reconfigure", nb::none());
    // A stream without a callable reconfigure, such as a replaced stream object, stays as it is
    // and reports false.
    if (reconfigure.is_none() || !PyCallable_Check(reconfigure.ptr())) return false;
    try {
        reconfigure(nb::arg("encoding") = "utf-8", nb::arg("errors") = "replace");
        return true;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        // Only a TypeError leads to the retry below; any other ordinary error gives false.
        if (!e.matches(PyExc_TypeError)) return false;
    }
    // The stream does not take the errors setting.
    try {
        reconfigure(nb::arg("encoding") = "utf-8");
        return true;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

nb::object get_windows_kernel32() {
    // The test goes through seams, so it can be replaced; a build without _WIN32 returns None on
    // every runtime.
    if (!nb::cast<bool>(seams::is_windows_runtime())) return nb::none();
#ifdef _WIN32
    try {
        nb::handle ctypes = py::import("ctypes");
        return ctypes.attr("WinDLL")("kernel32", nb::arg("use_last_error") = true);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }
#else
    return nb::none();
#endif
}

bool enable_windows_vt_mode(nb::handle kernel32, nb::handle std_handle) {
    if (kernel32.is_none()) return false;
    nb::object ctypes;
    try {
        ctypes = nb::borrow(py::import("ctypes"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    nb::object handle = kernel32.attr("GetStdHandle")(std_handle);
    if (handle.is_none()) return false;
    if (py::is_int(handle)) {
        long long h = nb::cast<long long>(handle);
        // 0 and -1 are the values GetStdHandle uses for no handle and a failed call.
        if (h == 0 || h == -1) return false;
    }
    nb::object mode = ctypes.attr("c_uint32")();
    nb::object ok = kernel32.attr("GetConsoleMode")(handle, ctypes.attr("byref")(mode));
    if (!py::truthy(ok)) return false;
    unsigned long current = nb::cast<unsigned long>(mode.attr("value"));
    unsigned long desired = current | kEnableProcessedOutput | kEnableVirtualTerminalProcessing;
    // When both bits are already present, SetConsoleMode is skipped; a current mode of 0x0007
    // gives desired 0x0007 and returns true.
    if (desired == current) return true;
    return py::truthy(kernel32.attr("SetConsoleMode")(handle, desired));
}

void initialize_console_runtime() {
    bool switched = false;
    for (const char* name : {"stdin", "stdout", "stderr"}) {
        nb::object stream = sys_stream_or_none(name);
        // Every stream is tried, and the flag becomes true if any one of them switched to UTF-8.
        if (reconfigure_utf8_stream(stream)) switched = true;  // every stream is tried
    }
    give_standard_streams_whole_writes();
    seams::windows_utf8_streams_configured.set(nb::bool_(switched));
    if (!nb::cast<bool>(seams::is_windows_runtime())) return;
    nb::object kernel32 = seams::get_windows_kernel32();
    if (kernel32.is_none()) return;
    for (const char* setter : {"SetConsoleOutputCP", "SetConsoleCP"}) {
        try {
            // Ordinary failures are ignored, so a failing output setter does not stop the input
            // setter from being tried.
            kernel32.attr(setter)(kUtf8CodePage);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
        }
    }
    // Setting the code page may change what stdout reports; this can only raise the flag, never
    // clear it.
    if (text_contains(stdout_encoding_lower(), "utf")) seams::windows_utf8_streams_configured.set(nb::bool_(true));
    bool vt = enable_windows_vt_mode(kernel32, nb::int_(kStdOutputHandle));
    // Standard error is tried only when enabling VT mode on standard output failed.
    if (!vt) vt = enable_windows_vt_mode(kernel32, nb::int_(kStdErrorHandle));
    seams::windows_vt_enabled.set(nb::bool_(vt));
}

bool stdin_is_interactive() { return stream_is_terminal(sys_stream_or_none("stdin")); }

bool stdout_supports_unicode() {
    // The flag set during initialize_console_runtime short-circuits the encoding check.
    if (py::truthy(seams::windows_utf8_streams_configured.get())) return true;
    return text_contains(stdout_encoding_lower(), "utf");
}

bool terminal_is_dumb() {
    nb::object term = env::get("TERM");
    // An unset or non-string TERM is not dumb; " Dumb " is, after stripping and lower-casing.
    if (!py::is_str(term)) return false;
    nb::str type = py::lower(py::strip(term));
    for (const char* dumb : kDumbTerminalTypes) {
        if (type.equal(nb::str(dumb))) return true;
    }
    return false;
}

bool stdout_supports_ansi() {
    // The checks run in order: a terminal, then NO_COLOR, then a dumb TERM; off Windows, passing
    // all three means ANSI.
    if (!stream_is_terminal(sys_stream_or_none("stdout"))) return false;
    if (is_truthy_env(env::get("NO_COLOR"))) return false;
    if (terminal_is_dumb()) return false;
    if (!nb::cast<bool>(seams::is_windows_runtime())) return true;
    if (py::truthy(seams::windows_vt_enabled.get())) return true;
    // Any one of these variables set to a non-empty value is enough.
    for (const char* name : kAnsiTerminalVariables) {
        if (py::truthy(env::get(name))) return true;
    }
    return false;
}

constexpr long kFallbackConsoleWidth = 80;

nb::object build_console(bool plain_output) {
    // plain_output turns colour off whatever the terminal supports.
    bool color = !plain_output && py::truthy(seams::stdout_supports_ansi());
    nb::handle console_cls = py::import("rich.console").attr("Console");
    // force_terminal is true only with colour on, and color_system None keeps the console from
    // choosing one itself.
    nb::object console = console_cls(nb::arg("force_terminal") = color, nb::arg("no_color") = !color,
                                     nb::arg("color_system") = color ? nb::object(nb::str("auto")) : nb::none(),
                                     nb::arg("soft_wrap") = true);
    // COLUMNS=0 (set by some launchers) gives a console zero cells wide, which prints nothing at all;
    // take the width the console library assumes for a terminal that reports no size.
    if (nb::cast<long>(console.attr("width")) < 1) console.attr("width") = kFallbackConsoleWidth;
    // This runs after the width is corrected, so it applies to the console that is returned.
    end_at_closed_output(console);
    return console;
}

void print_console_notice(nb::handle console, nb::handle text, nb::handle style) {
    if (!py::is_str(text)) raise(PyExc_TypeError, "_print_console_notice() text must be a str");
    arg_checks::text_or_none(style, "_print_console_notice", "style");
    bool no_color = py::truthy(nb::getattr(console, "no_color", nb::bool_(false)));
    // Text prints without markup when the console has colour off or no style is given, whether
    // None or empty.
    if (no_color || style.is_none() || py::len(style) == 0) {
        console.attr("print")(text);
        return;
    }
    nb::str s = nb::borrow<nb::str>(style);
    // The style wraps the text as a markup tag pair: style "yellow" and text "done" print
    // "[yellow]done[/yellow]".
    console.attr("print")(nb::str("[") + s + nb::str("]") + nb::borrow<nb::str>(text) + nb::str("[/") + s +
                          nb::str("]"));
}

}  // namespace cli::helm_desk
