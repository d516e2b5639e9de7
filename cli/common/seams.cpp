/*
 * Resolves the module afresh on every get, set or call: a sibling by importing its dotted name,
 * else this extension's own bound module.
 */
#include "cli/common/seams.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"

namespace cli {

nb::handle ModuleName::module() const {
    if (module_) return py::import(*module_);
    nb::handle own = own_module();
    if (!own) raise(PyExc_RuntimeError, "module seams read while the module is not loaded");
    return own;
}

nb::object ModuleName::get() const { return module().attr(name_.attr_key()); }

void ModuleName::set(nb::handle value) const { module().attr(name_.attr_key()) = value; }

}  // namespace cli
