/*
 * Gives the front concerns a binding step that adds nothing to the module.
 */
#include "cli/helm_desk/bindings.hpp"

namespace cli::helm_desk {
void bind_front(nanobind::module_&) {}
}  // namespace cli::helm_desk
