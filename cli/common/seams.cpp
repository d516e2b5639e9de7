#include "cli/common/seams.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"

namespace cli {

namespace {
Kept g_own_module;  // the extension's own module
}  // namespace

void bind_own_module(nb::handle m) { g_own_module.keep(nb::borrow(m)); }

nb::handle ModuleName::module() const {
    if (module_) return py::import(*module_);
    if (!g_own_module) raise(PyExc_RuntimeError, "module seams read while the module is not loaded");
    return g_own_module.get();
}

nb::object ModuleName::get() const {
    nb::handle owner = module();
    PyObject* value = PyObject_GetAttr(owner.ptr(), py::interned(name_).ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

void ModuleName::set(nb::handle value) const {
    nb::handle owner = module();
    if (PyObject_SetAttr(owner.ptr(), py::interned(name_).ptr(), value.ptr()) != 0) throw nb::python_error();
}

}  // namespace cli
