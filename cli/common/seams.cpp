#include "cli/common/seams.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"

namespace cli {

namespace {
// The extension's own module, held for the process's life (never released: the interpreter may be
// gone by the time static storage is torn down).
PyObject* g_own_module = nullptr;
}  // namespace

void bind_own_module(nb::handle m) {
    Py_XINCREF(m.ptr());
    Py_XDECREF(g_own_module);
    g_own_module = m.ptr();
}

nb::handle ModuleName::module() const {
    if (module_) {
        if (!sibling_) sibling_ = py::import(module_).ptr();
        return sibling_;
    }
    if (!g_own_module) raise(PyExc_RuntimeError, "module seams read before the module was initialised");
    return g_own_module;
}

nb::handle ModuleName::interned() const {
    if (!interned_) interned_ = py::interned(name_).ptr();
    return interned_;
}

nb::object ModuleName::get() const {
    nb::handle owner = module();
    PyObject* value = PyObject_GetAttr(owner.ptr(), interned().ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

void ModuleName::set(nb::handle value) const {
    nb::handle owner = module();
    if (PyObject_SetAttr(owner.ptr(), interned().ptr(), value.ptr()) != 0) throw nb::python_error();
}

}  // namespace cli
