/*
 * Registers no UI bindings: bind_ui leaves the module it receives unchanged.
 */
#include "cli/helm_desk/bindings.hpp"

namespace cli::helm_desk {
void bind_ui(nanobind::module_&) {}
}  // namespace cli::helm_desk
