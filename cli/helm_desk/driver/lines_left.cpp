#include "cli/helm_desk/driver/lines_left.hpp"

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/driver/commands.hpp"
#include "cli/helm_desk/driver/held_keys.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/ui/plain_line_reader.hpp"

namespace cli::helm_desk::driver {

namespace {

// The prompt line reads the terminal key by key: standard input holds keys, not lines.
bool keys_read_by_the_prompt(DriverState& s) {
    return !s.shell_input.is_none() && py::truthy(s.shell_input.attr("uses_prompt_toolkit"));
}

constexpr const char* kNotSent = "Not sent (the session ended while it was held):";

}  // namespace

void name_lines_left(DriverState& s, bool break_line_first) {
    if (s.lines_left_named) return;
    s.lines_left_named = true;
    nb::list given;
    if (!s.unsent_line.is_none()) given.append(s.unsent_line);
    s.unsent_line = nb::none();
    given.attr("extend")(s.typed_ahead);
    s.typed_ahead.attr("clear")();
    bool left = s.leave_given;
    take_keys_the_terminal_holds(s);
    take_back_unread_keys(s);  // what the prompt line read and left
    if (!left) given.attr("extend")(take_unsent_held_lines(s, left));
    bool more_unread = false;
    if (!left && !s.one_shot_run() && !keys_read_by_the_prompt(s)) {
        StandardInputRest rest = lines_standard_input_holds();
        more_unread = rest.more_unread;
        for (nb::handle line : rest.lines) {
            if (is_leave_command(py::strip(line))) {
                more_unread = false;  // nothing after the leave was meant to go out
                break;
            }
            given.append(line);
        }
    }
    // One print, not one per line: a pipe's rest may hold thousands, and a terminating signal's
    // ending has a second for all of it. Each line as a Text: shown as given, never read as markup.
    nb::object names = text::plain_text(nb::str(break_line_first ? "\n" : ""));
    bool any = false;
    for (nb::handle line : given) {
        nb::str shown = text::strip_control(py::strip(line));
        if (py::len(shown) == 0) continue;
        if (any) names.attr("append")("\n");
        names.attr("append")(kNotSent, "yellow");
        names.attr("append")(" ");
        names.attr("append")(shown);
        any = true;
    }
    if (more_unread) {
        if (any) names.attr("append")("\n");
        names.attr("append")(nb::str("Not read, nor sent: what standard input holds past its first {} KiB.")
                                 .format(kMostReadAheadBytes / 1024),
                             "yellow");
        any = true;
    }
    if (any) s.console.attr("print")(names);
}

}  // namespace cli::helm_desk::driver
