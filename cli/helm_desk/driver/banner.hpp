// The interactive shell's banner decision and call, and the git branch of the working directory.
#pragma once
#include <nanobind/nanobind.h>

namespace cli::helm_desk::driver {
namespace nb = nanobind;

bool should_render_shell_banner(nb::handle args, bool non_interactive);
void render_shell_banner(nb::handle renderer, bool show_banner, nb::handle endpoint, nb::handle user_id,
                         nb::handle thread_id, nb::handle language, bool hide_session_details);
nb::str detect_git_branch(nb::handle cwd);

void bind_banner(nb::module_& m);
}  // namespace cli::helm_desk::driver
