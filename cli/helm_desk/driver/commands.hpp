// Slash commands of the interactive shell: "/help", "/new", "/resume", "/attach" ... A line whose
// first word names no command is not one (the caller sends it as a query).
#pragma once
#include <utility>

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"

namespace cli::helm_desk::driver {
namespace nb = nanobind;

// Everything a command may read or change, handed in by the driver.
struct CommandContext {
    nb::object console, renderer, client, thread_shelf, cfg;
    bool hide_session_details = false;
    bool show_shell_banner = false;
    nb::object pending_attachments;  // list of LocalAttachment, changed in place
    nb::object stop_event;
    bool debug = false;
    nb::object before_reconnect;  // callable(expect_history=...) or None
    bool rerender_shell_banner_on_reconnect = true;
};

// (command, argument): split at the first U+0020, both trimmed.
std::pair<nb::str, nb::str> split_shell_command(nb::handle raw);

// "/exit" or "/quit" as the line's command word: the line ends the session.
bool is_leave_command(nb::handle raw);

// True when `raw` was a command and has been handled.
Task<bool> handle_interactive_command(nb::object raw, CommandContext ctx);

void bind_commands(nb::module_& m);
}  // namespace cli::helm_desk::driver
