/*
 * Makes Python classes at run time. make builds a plain class with type(), setting its module,
 * qualified name and doc. package_exception builds an exception class named under "cli", stores it
 * in the cli package, and returns whichever class that package already holds under the name.
 */
#include "cli/common/runtime_class.hpp"

#include <string>

#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"

namespace cli::runtime_class {

nb::object make(const char* name, nb::handle bases, nb::handle members, const char* doc) {
    // Passing members through dict() gives a new mapping, so the keys set below never reach the
    // caller's.
    nb::dict body = nb::borrow<nb::dict>(py::import("builtins").attr("dict")(members));
    nb::handle module = own_module();
    body["__module__"] = module.is_valid() ? nb::object(module.attr("__name__")) : nb::object(nb::str("cli"));
    body["__qualname__"] = nb::str(name);
    body["__doc__"] = nb::str(doc);
    return py::import("builtins").attr("type")(name, bases, body);
}

nb::object package_exception(const char* name, nb::handle base, const char* doc) {
    std::string qualified = std::string("cli.") + name;
    // The C call needs a dotted "module.class" name. On failure it returns null with the Python
    // error set, which the next line raises.
    PyObject* made = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
    if (!made) throw nb::python_error();
    nb::object cls = nb::steal(made);
    // setdefault: a class another module put there first wins, so all share one.
    return py::import("cli").attr("__dict__").attr("setdefault")(name, cls);
}

}  // namespace cli::runtime_class
