/*
 * Registers the session driver on the module: the rules, notices, banner and command helpers, in
 * that order, then run_cli as a coroutine taking `args`.
 */
#include "cli/helm_desk/bindings.hpp"
#include "cli/helm_desk/driver/banner.hpp"
#include "cli/helm_desk/driver/commands.hpp"
#include "cli/helm_desk/driver/notices.hpp"
#include "cli/helm_desk/driver/rules.hpp"
#include "cli/helm_desk/driver/state.hpp"

namespace cli::helm_desk {
void bind_driver(nanobind::module_& m) {
    driver::bind_rules(m);
    driver::bind_notices(m);
    driver::bind_banner(m);
    driver::bind_commands(m);
    def_coroutine(m, "run_cli", &driver::run_cli, "Runs the session the parsed command line asks for.",
                  nanobind::arg("args"));
}
}  // namespace cli::helm_desk
