#include "cli/helm_desk/ui/terminal_modes.hpp"

#include <initializer_list>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/terminal_mode_calls.hpp"
#include "cli/common/undo_guard.hpp"

namespace cli::helm_desk {

namespace {

// The KeyReadingModes in force, if any.
KeyReadingModes* g_key_reading_modes = nullptr;

// Runs mode_setting_calls; SIGTTOU is unblocked again whatever the change did.
void set_modes(nb::handle fd, nb::handle modes) {
    nb::list calls = mode_setting_calls(fd, modes);
    calls[0]();
    UndoGuard unblock([&] { calls[2](); });
    calls[1]();
}

long long flags_of(nb::handle termios, std::initializer_list<const char*> names) {
    long long flags = 0;
    for (const char* name : names) flags |= nb::cast<long long>(termios.attr(name));
    return flags;
}

// `modes` (as tcgetattr gives them) turned into the key-reading modes, a fresh copy.
nb::object key_reading_modes_of(nb::handle modes) {
    nb::handle termios = py::import("termios");
    // [iflag, oflag, cflag, lflag, ispeed, ospeed, cc], with cc copied too.
    nb::list key_modes = nb::borrow<nb::list>(py::import("copy").attr("deepcopy")(modes));
    const long long input_off = flags_of(termios, {"IXON", "IXOFF", "ICRNL", "INLCR", "IGNCR"});
    // NOFLSH off: the keys typed before a Ctrl+C and not yet read are the terminal's to discard.
    const long long local_off = flags_of(termios, {"ECHO", "ICANON", "IEXTEN", "NOFLSH"});
    key_modes[0] = nb::int_(nb::cast<long long>(key_modes[0]) & ~input_off);
    key_modes[3] = nb::int_(nb::cast<long long>(key_modes[3]) & ~local_off);
    nb::list cc = nb::borrow<nb::list>(key_modes[6]);
    // Without canonical input these slots count bytes and tenths of a second: one byte, no wait.
    cc[nb::cast<long long>(termios.attr("VMIN"))] = nb::int_(1);
    cc[nb::cast<long long>(termios.attr("VTIME"))] = nb::int_(0);
    return key_modes;
}

}  // namespace

// An ordinary error in any step means there are no modes to keep or to set (best_effort).

nb::object hold_terminal_modes(nb::handle toolkit_input) {
    nb::object held = nb::none();
    best_effort([&] {
        nb::object fd = toolkit_input.attr("fileno")();
        held = nb::make_tuple(fd, py::import("termios").attr("tcgetattr")(fd));
    });
    return held;
}

void give_terminal_modes_back(nb::handle held) {
    if (held.is_none()) return;
    best_effort([&] {
        nb::object fd = held[0], modes = held[1];
        if (py::import("termios").attr("tcgetattr")(fd).equal(modes)) return;
        set_modes(fd, modes);
    });
}

KeyReadingModes::KeyReadingModes(nb::handle fd) : fd_(nb::borrow(fd)) {
    best_effort([&] {
        nb::object modes = py::import("termios").attr("tcgetattr")(fd_);
        key_modes_ = key_reading_modes_of(modes);
        line_modes_ = modes;
    });
    g_key_reading_modes = this;
    set();
}

KeyReadingModes::~KeyReadingModes() {
    if (g_key_reading_modes == this) g_key_reading_modes = nullptr;
    line_modes_at_end_.reset();  // gives the line modes back
}

void KeyReadingModes::set() {
    if (line_modes_.is_none() || line_modes_at_end_) return;
    line_modes_at_end_.emplace(
        [&] {
            best_effort([&] {
                if (runs_in_foreground(fd_)) set_modes(fd_, key_modes_);
            });
            return mode_setting_calls(fd_, line_modes_);
        },
        fd_);
}

void KeyReadingModes::give_back() { line_modes_at_end_.reset(); }

void KeyReadingModes::renew() {
    if (!line_modes_at_end_) return;
    best_effort([&] {
        if (!runs_in_foreground(fd_)) return;
        if (!py::import("termios").attr("tcgetattr")(fd_).equal(key_modes_)) set_modes(fd_, key_modes_);
    });
}

bool renew_running_application_modes() {
    bool running = false;
    best_effort([&] {
        nb::object current = py::get(py::import("sys").attr("modules"), "prompt_toolkit.application.current");
        if (current.is_none()) return;  // the toolkit was never loaded
        nb::object app = current.attr("get_app_or_none")();
        if (app.is_none() || !py::truthy(app.attr("is_running"))) return;
        running = true;
        nb::object fd = app.attr("input").attr("fileno")();
        if (!runs_in_foreground(fd)) return;
        // The toolkit's own raw mode, made from the modes the terminal has now, as it makes it when
        // an application starts; the application gives back the modes it found when it ends.
        nb::module_::import_("prompt_toolkit.input.vt100").attr("raw_mode")(fd).attr("__enter__")();
    });
    return running;
}

LineModesForALineRead::LineModesForALineRead() : modes_(g_key_reading_modes) {
    if (modes_) modes_->give_back();
}

LineModesForALineRead::~LineModesForALineRead() {
    if (modes_ && g_key_reading_modes == modes_) undo_quietly([&] { modes_->set(); });
}

}  // namespace cli::helm_desk
