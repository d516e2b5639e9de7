// Bound classes whose C++ fields hold host objects take part in the host's cyclic garbage
// collection. A field is a reference the collector cannot see unless the class shows it: a cycle
// through such an instance (its console reaching it back, an exception's traceback holding the
// frame that holds it) would otherwise never be collected, and nanobind reports the instance as
// leaked when the interpreter ends.
//
// The class lists its host-object fields once, as a member template:
//
//   template <typename Visit>
//   void visit_host_fields(Visit&& visit) { visit(console); visit(_stream_pieces); ... }
//
// and is bound with the slots made here:
//
//   nb::class_<StreamRenderer>(m, "StreamRenderer", cli::collected<StreamRenderer>(), "doc")
//
// - Every field that holds a host object is listed (nb::object and its subclasses: nb::dict,
//   nb::list, ...); a field added to the class is added to its list.
// - tp_traverse visits every listed field, the instance's type and, for an nb::dynamic_attr class,
//   its __dict__ (a Python subclass's own dict is the host's to visit); tp_clear drops them and
//   leaves each field empty (null). The destructor, and anything it calls, must accept empty fields.
// - The collector takes an instance only when nothing it cannot see holds it: a reference kept in
//   C++ (a function's capture, a coroutine frame, a static) keeps the instance and all it reaches.
// - A class that must act before its fields go (take a live region off the terminal) defines
//   `void before_collected()`: called when the collector takes the instance, before any tp_clear,
//   while everything it reaches is intact (tp_finalize). An error it raises is reported as
//   unraisable. The destructor still runs when the last reference goes the ordinary way.
#pragma once

#include <exception>
#include <utility>

#include <nanobind/nanobind.h>

namespace cli {

namespace nb = nanobind;

namespace collected_detail {

// The instance dict that the bound class `T` itself gives (nb::dynamic_attr; none otherwise). A
// dict that a Python subclass adds is the subclass's to visit and clear, as the host does for it.
template <typename T>
PyObject** instance_dict(PyObject* self) {
    const nb::handle bound = nb::type<T>();
    const Py_ssize_t offset = bound ? reinterpret_cast<PyTypeObject*>(bound.ptr())->tp_dictoffset : 0;
    return offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset) : nullptr;
}

template <typename T>
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (PyObject** dict = instance_dict<T>(self)) Py_VISIT(*dict);
    if (!nb::inst_ready(self)) return 0;
    int result = 0;
    nb::inst_ptr<T>(self)->visit_host_fields([&](const nb::handle& field) {
        if (result == 0 && field.ptr()) result = visit(field.ptr(), arg);
    });
    return result;
}

template <typename T>
int clear(PyObject* self) {
    if (PyObject** dict = instance_dict<T>(self)) Py_CLEAR(*dict);
    if (!nb::inst_ready(self)) return 0;
    nb::inst_ptr<T>(self)->visit_host_fields([](nb::object& field) { nb::object dropped = std::move(field); });
    return 0;
}

template <typename T>
void finalize(PyObject* self) {
    if (!nb::inst_ready(self)) return;
    nb::error_scope kept_error;  // a collection may run while an exception is being raised
    try {
        nb::inst_ptr<T>(self)->before_collected();
    } catch (nb::python_error& e) {
        e.discard_as_unraisable(nb::handle(self));
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        PyErr_WriteUnraisable(self);
    }
}

template <typename T>
const PyType_Slot* slots() {
    if constexpr (requires(T& t) { t.before_collected(); }) {
        static const PyType_Slot made[] = {
            {Py_tp_traverse, reinterpret_cast<void*>(&traverse<T>)},
            {Py_tp_clear, reinterpret_cast<void*>(&clear<T>)},
            {Py_tp_finalize, reinterpret_cast<void*>(&finalize<T>)},
            {0, nullptr},
        };
        return made;
    } else {
        static const PyType_Slot made[] = {
            {Py_tp_traverse, reinterpret_cast<void*>(&traverse<T>)},
            {Py_tp_clear, reinterpret_cast<void*>(&clear<T>)},
            {0, nullptr},
        };
        return made;
    }
}

}  // namespace collected_detail

// The type slots that make `T` take part in garbage collection (see above).
template <typename T>
nb::type_slots collected() {
    return nb::type_slots(collected_detail::slots<T>());
}

}  // namespace cli
