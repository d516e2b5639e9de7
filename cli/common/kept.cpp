#include "cli/common/kept.hpp"

#include <algorithm>
#include <vector>

namespace cli {

namespace {
constexpr char kCapsuleKey[] = "__cli_kept__";
constexpr const char* kCapsuleName = "cli.common.kept";
}  // namespace

// This extension's keeper: the slots that hold a value, each once, and the modules bound to it.
struct Keeper {
    static std::vector<Kept*>& filled() {
        static std::vector<Kept*> slots;
        return slots;
    }

    // Borrowed, in the order they were bound; each is removed as its dict drops its capsule.
    static std::vector<PyObject*>& modules() {
        static std::vector<PyObject*> bound;
        return bound;
    }

    // A module let go (its capsule, which points at it, is released). The last one empties every
    // slot, then releases the values; releasing may run code that fills slots again, and those
    // values stay (there is nothing left to release them).
    static void unbind(PyObject* capsule) {
        auto* module = static_cast<PyObject*>(PyCapsule_GetPointer(capsule, kCapsuleName));
        std::vector<PyObject*>& bound = modules();
        if (auto it = std::find(bound.begin(), bound.end(), module); it != bound.end()) bound.erase(it);
        if (bound.empty()) release();
    }

    static void release() {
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
    PyObject* capsule = PyCapsule_New(m.ptr(), kCapsuleName, &Keeper::unbind);
    if (!capsule) throw nb::python_error();
    Keeper::modules().push_back(m.ptr());
    const int failed = PyObject_SetAttrString(m.ptr(), kCapsuleKey, capsule);
    Py_DECREF(capsule);  // on failure this unbinds `m` again
    if (failed) throw nb::python_error();
}

nb::handle own_module() noexcept {
    const std::vector<PyObject*>& bound = Keeper::modules();
    return bound.empty() ? nb::handle() : nb::handle(bound.back());
}

}  // namespace cli
