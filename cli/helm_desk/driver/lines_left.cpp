#include "cli/helm_desk/driver/lines_left.hpp"

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/driver/commands.hpp"
#include "cli/helm_desk/driver/held_keys.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/driver/text.hpp"
#include "cli/helm_desk/ui/plain_line_reader.hpp"

namespace cli::helm_desk::driver {

namespace {

// The prompt line reads the terminal key by key: standard input holds keys, not lines.
bool keys_read_by_the_prompt(DriverState& s) {
    return !s.shell_input.is_none() && py::truthy(s.shell_input.attr("uses_prompt_toolkit"));
}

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
    if (!left && !s.one_shot_run() && !keys_read_by_the_prompt(s)) {
        for (nb::handle line : lines_standard_input_holds()) {
            if (is_leave_command(py::strip(line))) break;
            given.append(line);
        }
    }
    for (nb::handle line : given) {
        nb::str shown = py::strip(line);
        if (py::len(shown) == 0) continue;
        text::print_markup(s.console, join_text({nb::str(break_line_first ? "\n" : ""),
                                                 nb::str("[yellow]Not sent (the session ended while it was held):"
                                                         "[/yellow] "),
                                                 text::markup_safe(shown)}));
        break_line_first = false;
    }
}

}  // namespace cli::helm_desk::driver
