#include "cli/common/kept.hpp"

#include <vector>

namespace cli {

namespace {
constexpr char kCapsuleKey[] = "__cli_kept__";
constexpr const char* kCapsuleName = "cli.common.kept";
char capsule_marker;  // the capsule's pointer: it must not be null, and carries nothing
}  // namespace

// This extension's keeper: the slots that hold a value, each once.
struct Keeper {
    static std::vector<Kept*>& filled() {
        static std::vector<Kept*> slots;
        return slots;
    }

    // Empties every slot, then releases the values; releasing may run code that fills slots again,
    // and those values stay (there is nothing left to release them).
    static void release(PyObject*) {
        std::vector<Kept*> taken;
        taken.swap(filled());
        std::vector<PyObject*> values;
        values.reserve(taken.size());
        for (Kept* slot : taken) {
            values.push_back(slot->value_);
            slot->value_ = nullptr;
        }
        for (PyObject* value : values) Py_XDECREF(value);
    }
};

nb::handle Kept::keep(nb::object value) {
    PyObject* replaced = value_;
    value_ = value.release().ptr();
    if (!replaced && value_) Keeper::filled().push_back(this);
    nb::handle kept(value_);
    Py_XDECREF(replaced);
    return kept;
}

void Kept::raise_released() {
    PyErr_SetString(PyExc_RuntimeError, "a module object was used before the module made it or after it was released");
    throw nb::python_error();
}

void bind_keeper(nb::handle m) {
    PyObject* capsule = PyCapsule_New(&capsule_marker, kCapsuleName, &Keeper::release);
    if (!capsule) throw nb::python_error();
    const int failed = PyObject_SetAttrString(m.ptr(), kCapsuleKey, capsule);
    Py_DECREF(capsule);
    if (failed) throw nb::python_error();
}

}  // namespace cli
