// The distribution's version as the build compiled it in (CMakeLists.txt passes ORVELO_VERSION to
// this file only, so a new version recompiles nothing else).
#include "cli/helm_desk/front/internal.hpp"

#ifndef ORVELO_VERSION
#error "ORVELO_VERSION must be defined by the build"
#endif

namespace cli::helm_desk {

const char* build_version() { return ORVELO_VERSION; }

}  // namespace cli::helm_desk
