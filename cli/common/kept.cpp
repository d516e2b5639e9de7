#include "cli/common/kept.hpp"

#include <algorithm>
#include <vector>

namespace cli {

namespace {
constexpr char kCapsuleKey[] = "__cli_kept__";
constexpr const char* kCapsuleName = "cli.common.kept";
}  // namespace

// One module bound to the keeper. Owned by the capsule in the module's dict; bound until the module
// object is freed or the capsule is released, whichever comes first.
struct Binding {
    PyObject* module;           // borrowed
    PyObject* watch = nullptr;  // owned: a weak reference to the module whose callback unbinds it
};

// This extension's keeper: the slots that hold a value, each once, and the modules bound to it.
struct Keeper {
    static std::vector<Kept*>& filled() {
        static std::vector<Kept*> slots;
        return slots;
    }

    // In the order they were bound; each is removed as it is let go.
    static std::vector<Binding*>& modules() {
        static std::vector<Binding*> bound;
        return bound;
    }

    // A module let go. The last one empties every slot, then releases the values; releasing may run
    // code that fills slots again, and those values stay (there is nothing left to release them).
    static void unbind(Binding* binding) {
        std::vector<Binding*>& bound = modules();
        auto it = std::find(bound.begin(), bound.end(), binding);
        if (it == bound.end()) return;  // already let go the other way
        bound.erase(it);
        if (bound.empty()) release();
    }

    // The capsule's destructor: the module's dict let go of it (the module object may live on).
    static void on_capsule_released(PyObject* capsule) {
        auto* binding = static_cast<Binding*>(PyCapsule_GetPointer(capsule, kCapsuleName));
        unbind(binding);
        Py_XDECREF(binding->watch);  // a weak reference released before its object dies never calls back
        delete binding;
    }

    // The weak reference's callback: the module object is being freed (its dict may live on). The
    // reference itself stays with the binding until the capsule goes.
    static PyObject* on_module_freed(PyObject* /*self*/, PyObject* watch) {
        std::vector<Binding*>& bound = modules();
        auto it = std::find_if(bound.begin(), bound.end(), [&](Binding* b) { return b->watch == watch; });
        if (it != bound.end()) unbind(*it);
        Py_RETURN_NONE;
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

namespace {
PyMethodDef kModuleFreed = {"_cli_kept_module_freed", &Keeper::on_module_freed, METH_O,
                            "Lets the keeper know that a module bound to it is being freed."};
}  // namespace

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
    auto* binding = new Binding{m.ptr()};
    PyObject* capsule = PyCapsule_New(binding, kCapsuleName, &Keeper::on_capsule_released);
    if (!capsule) {
        delete binding;
        throw nb::python_error();
    }
    Keeper::modules().push_back(binding);
    PyObject* callback = PyCFunction_New(&kModuleFreed, nullptr);
    binding->watch = callback ? PyWeakref_NewRef(m.ptr(), callback) : nullptr;
    Py_XDECREF(callback);
    const int failed = binding->watch ? PyObject_SetAttrString(m.ptr(), kCapsuleKey, capsule) : -1;
    Py_DECREF(capsule);  // on failure this unbinds `m` again
    if (failed) throw nb::python_error();
}

nb::handle own_module() noexcept {
    const std::vector<Binding*>& bound = Keeper::modules();
    return bound.empty() ? nb::handle() : nb::handle(bound.back()->module);
}

}  // namespace cli
