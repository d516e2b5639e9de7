// The Python side of the coroutine bridge: a GC-tracked coroutine type with send/throw/close,
// __await__, the am_send fast path, its names and "never awaited" warning, and the trampoline that
// resumes C++ frames.
#include "cli/common/bridge.hpp"

#include <structmember.h>
#include <memory>
#include <new>
#include <utility>

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"

namespace cli {
namespace bridge_detail {

// Raised by each PromiseBase constructor and lowered by its destructor, so it counts frames made
// but not yet destroyed.
std::size_t live_frame_count = 0;

namespace {

// The driver of the coroutine whose step is running on this thread, read through current_driver()
// by the awaiters. step saves and restores it, so a coroutine driven from inside another one's
// frames hands the outer driver back when it returns.
thread_local Driver* tls_driver = nullptr;

// root owns the C++ chain and becomes null once the chain has finished, been closed or been
// cleared. started is set by the first send. running refuses re-entry. driver is built with
// placement new in make_coroutine.
struct CoroObject {
    PyObject_HEAD
    RootBase* root;
    Driver driver;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    bool started;
    bool running;
};

// Takes the raised exception out of the error indicator as one normalised instance.
nb::object fetch_exception() noexcept {
    // Normalising turns a bare type or value into an instance, and the traceback is attached to
    // that instance, so the returned object alone carries it. With no error set the result is an
    // empty object.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

void destroy_root(CoroObject* self) noexcept {
    // The PyAwaiter that pending points at lives inside a frame that the delete below destroys, so
    // pending and next are cleared first. Calling this again is harmless because root is then
    // null.
    self->driver.pending = nullptr;
    self->driver.next = {};
    if (RootBase* root = std::exchange(self->root, nullptr)) delete root;  // runs frame destructors
}

// Stores the outcome of a Python awaitable in the waiting frame and schedules that frame.
void complete_awaiter(Driver& d, PySendResult r, PyObject* value) noexcept {
    // value is a new reference from PyIter_Send and is stolen here. The iterator is dropped as
    // soon as it finishes, and the waiting frame is queued, so the next pass of run_frames resumes
    // it.
    PyAwaiter* w = std::exchange(d.pending, nullptr);
    if (r == PYGEN_RETURN) {
        w->result = nb::steal(value);
    } else {
        w->error = fetch_exception();
    }
    w->iter.reset();
    d.next = w->frame;
}

// Delivers an exception to the awaitable the leaf waits on, as `yield from` does.
PySendResult throw_into(nb::handle iter, nb::handle exc, PyObject** out) noexcept {
    // As with yield from, GeneratorExit is not thrown into the awaitable. Its close() is called if
    // it has one, and then GeneratorExit is raised again at the await point.
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
        PyObject* close = PyObject_GetAttrString(iter.ptr(), "close");
        if (!close) {
            PyErr_Clear();
        } else {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        }
        set_raised(exc);
        return PYGEN_ERROR;
    }
    // An awaitable without throw() gets the exception raised at the await point, as if the
    // awaitable had not been delegated to.
    PyObject* meth = PyObject_GetAttrString(iter.ptr(), "throw");
    if (!meth) {
        PyErr_Clear();
        set_raised(exc);
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(meth, exc.ptr());
    Py_DECREF(meth);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    // StopIteration out of throw() means the awaitable returned while handling the exception. Its
    // value becomes the await's result.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        nb::object stop = fetch_exception();
        PyObject* v = PyObject_GetAttrString(stop.ptr(), "value");
        if (!v) return PYGEN_ERROR;
        *out = v;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Resumes frames until the chain finishes or a leaf waits on a Python awaitable that yields.
PySendResult run_frames(CoroObject* self, PyObject** out) noexcept {
    Driver& d = self->driver;
    for (;;) {
        while (d.next) std::exchange(d.next, {}).resume();
        // result() either yields a new reference or sets an error. The error_scope keeps that
        // error alive through the destructors.
        if (self->root->handle().done()) {
            PyObject* res = self->root->result();
            {
                // Destroying the frames runs destructors that may call into Python: keep the error.
                nb::error_scope kept_error;
                destroy_root(self);
            }
            // *out may still hold a value an inner awaitable returned: an error must leave it null,
            // or asyncio's Task takes the error for a result.
            *out = res;
            if (!res) return PYGEN_ERROR;
            return PYGEN_RETURN;
        }
        // The chain is not done, nothing is queued and nothing is pending. A frame suspended on an
        // awaiter that is neither a Task nor a PyAwaiter.
        if (!d.pending) {
            *out = nullptr;
            destroy_root(self);
            PyErr_SetString(PyExc_RuntimeError, "coroutine suspended without awaiting anything");
            return PYGEN_ERROR;
        }
        // The loop sends None to drive the awaitable. PYGEN_NEXT hands the yielded value (for
        // asyncio, a future) out to the Python driver. Any other result means the awaitable
        // finished without suspending, so its outcome is stored and the loop continues.
        PySendResult r = PyIter_Send(d.pending->iter.ptr(), Py_None, out);
        if (r == PYGEN_NEXT) return r;
        complete_awaiter(d, r, r == PYGEN_RETURN ? *out : nullptr);
    }
}

// One step of the coroutine: `arg` is the value sent in, or the exception thrown in.
PySendResult step(CoroObject* self, PyObject* arg, bool is_throw, PyObject** out) noexcept {
    *out = nullptr;
    // Refuses a send made from inside this coroutine's own frames while they run.
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    // A spent coroutine re-raises an exception thrown into it, as a native one does.
    if (!self->root) {
        if (is_throw) {
            set_raised(arg);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    }
    Driver* saved = std::exchange(tls_driver, &self->driver);
    self->running = true;
    PySendResult r;
    // A throw before the first send destroys the frames without running them and raises the thrown
    // exception. Once started, the chain runs from the root handle.
    if (!self->started) {
        if (is_throw) {
            destroy_root(self);
            set_raised(arg);
            r = PYGEN_ERROR;
        } else if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            r = PYGEN_ERROR;
        } else {
            self->started = true;
            self->driver.next = self->root->handle();
            r = run_frames(self, out);
        }
    } else {
        // Once the coroutine is started with its root still alive, run_frames last returned
        // PYGEN_NEXT, which only happens with pending set, so w is not null. When the awaitable
        // finishes, *out has already been stolen by complete_awaiter and is cleared before
        // run_frames reuses it.
        PyAwaiter* w = self->driver.pending;
        r = is_throw ? throw_into(w->iter, arg, out) : PyIter_Send(w->iter.ptr(), arg, out);
        if (r != PYGEN_NEXT) {
            complete_awaiter(self->driver, r, r == PYGEN_RETURN ? *out : nullptr);
            *out = nullptr;
            r = run_frames(self, out);
        }
    }
    self->running = false;
    tls_driver = saved;
    return r;
}

// Consumes the reference to value and always returns null. The error set is StopIteration, or the
// constructor's own error if building it fails.
PyObject* raise_stop_iteration(PyObject* value) noexcept {
    // Built by calling the type with one argument so a tuple result is not unpacked.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

// Maps a send result onto the send()/__next__ protocol: a yielded value is returned, a return
// value is raised as StopIteration, and an error is returned as null with the error already set.
PyObject* finish_send(PySendResult r, PyObject* out) noexcept {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return raise_stop_iteration(out);
    return nullptr;
}

// The am_send slot lets PyIter_Send and await drive the coroutine without building a StopIteration
// for the result.
PySendResult am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return step(reinterpret_cast<CoroObject*>(self), arg, false, out);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out;
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), arg, false, &out);
    return finish_send(r, out);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* out;
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), Py_None, false, &out);
    // Returning null with no error set counts as StopIteration with value None, so no exception
    // object is built for the common case.
    if (r == PYGEN_RETURN && out == Py_None) {
        Py_DECREF(out);
        return nullptr;  // plain StopIteration
    }
    return finish_send(r, out);
}

// throw(exc) or throw(type[, value[, traceback]]), as for native coroutines.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    // throw(ValueError, ("a", 1)) builds ValueError("a", 1). A value that is already an instance
    // of the class is used as it stands.
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    nb::object exc;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = nb::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyObject* made;
        if (val == Py_None) {
            made = PyObject_CallNoArgs(typ);
        } else if (PyObject_IsInstance(val, typ) == 1) {
            made = Py_NewRef(val);
        } else if (PyTuple_Check(val)) {
            made = PyObject_Call(typ, val, nullptr);
        } else {
            made = PyObject_CallOneArg(typ, val);
        }
        if (!made) return nullptr;
        exc = nb::steal(made);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        return nullptr;
    }
    if (tb != Py_None) {
        if (!PyTraceBack_Check(tb)) {
            PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
            return nullptr;
        }
        PyException_SetTraceback(exc.ptr(), tb);
    }
    PyObject* out;
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), exc.ptr(), true, &out);
    return finish_send(r, out);
}

PyObject* coro_close(PyObject* obj, PyObject*) {
    // An unstarted coroutine has its frames destroyed without running them. A started one gets
    // GeneratorExit thrown in: yielding again is a RuntimeError, and either returning or letting
    // GeneratorExit or StopIteration out counts as closed.
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (!self->root) Py_RETURN_NONE;
    if (!self->started) {
        destroy_root(self);
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* out;
    PySendResult r = step(self, exit, true, &out);
    Py_DECREF(exit);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        destroy_root(self);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coro_self(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->running); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(self)->name); }

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(self)->qualname); }

// A null value means deletion, which is refused along with any value that is not a str.
int set_text(PyObject** slot, PyObject* value, const char* attribute) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* obj, PyObject* value, void*) {
    return set_text(&reinterpret_cast<CoroObject*>(obj)->name, value, "__name__");
}

int set_qualname(PyObject* obj, PyObject* value, void*) {
    return set_text(&reinterpret_cast<CoroObject*>(obj)->qualname, value, "__qualname__");
}

// Returns the iterator the coroutine is suspended on, or None before it starts, after it ends, or
// whenever no Python awaitable is pending.
PyObject* get_await(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->driver.pending && c->driver.pending->iter) return Py_NewRef(c->driver.pending->iter.ptr());
    Py_RETURN_NONE;
}

int coro_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    // A heap type's instances must visit their type. The pending iterator is the only Python
    // reference held outside frame locals, so it is the only one reported.
    Py_VISIT(Py_TYPE(obj));
    if (self->driver.pending) Py_VISIT(self->driver.pending->iter.ptr());
    return 0;
}

int coro_clear(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    // Clearing breaks cycles by destroying the frames, but not while they are executing on the
    // stack.
    if (!self->running) destroy_root(self);
    return 0;
}

// A coroutine collected before it ever started warns as an `async def` one does: a call whose
// `await` was forgotten shows instead of silently doing nothing. A closed one (root gone) does not.
void coro_finalize(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (!self->root || self->started) return;
    // The finalizer may run while an exception is in flight, and error_scope keeps it. A warning
    // turned into an error by the warnings filter is reported as unraisable.
    nb::error_scope kept_error;
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", self->qualname) < 0)
        PyErr_WriteUnraisable(obj);
}

void coro_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    PyTypeObject* tp = Py_TYPE(obj);
    // Weakref callbacks run with the object untracked. It is tracked again because a finalizer
    // that resurrects it must leave a tracked object behind.
    PyObject_GC_UnTrack(obj);
    if (self->weakrefs) PyObject_ClearWeakRefs(obj);
    PyObject_GC_Track(obj);
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // the warning's handler resurrected it
    PyObject_GC_UnTrack(obj);
    {
        // Destroying the frames runs their destructors, which may touch Python: keep any error intact.
        nb::error_scope kept_error;
        destroy_root(self);
    }
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    tp->tp_free(obj);
    // Instances of a heap type hold a reference to it, taken by PyObject_GC_New.
    Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(exc) -> raise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", coro_self, METH_NOARGS, "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// For a type made with PyType_FromSpec, this member is how weak references are enabled; it points
// at the weakrefs field.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// The coroutine type, made on first use and kept (cli/common/kept.hpp); null with an error set when
// it cannot be made.
PyTypeObject* coroutine_type() noexcept {
    // A failed creation is not kept, so the next call tries again.
    static Kept type;
    if (type) return reinterpret_cast<PyTypeObject*>(type.get().ptr());
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(coro_await)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(am_send)},
        {0, nullptr},
    };
    PyType_Spec type_spec = {"cli.coroutine", sizeof(CoroObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject* made = PyType_FromSpec(&type_spec);
    if (!made) return nullptr;
    return reinterpret_cast<PyTypeObject*>(type.keep(nb::steal(made)).ptr());
}

}  // namespace

Driver* current_driver() noexcept { return tls_driver; }

PyAwaiter::PyAwaiter(nb::handle awaitable) {
    PyObject* obj = awaitable.ptr();
    // An exact native coroutine accepts PyIter_Send itself. Any other object goes through its
    // am_await slot, whose result must be an iterator. Each failure is thrown from the co_await
    // expression before any suspension.
    if (PyCoro_CheckExact(obj)) {
        iter = nb::borrow(obj);  // native coroutines take sends directly
        return;
    }
    PyTypeObject* tp = Py_TYPE(obj);
    if (!tp->tp_as_async || !tp->tp_as_async->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
        throw nb::python_error();
    }
    PyObject* it = tp->tp_as_async->am_await(obj);
    if (!it) throw nb::python_error();
    iter = nb::steal(it);
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        throw nb::python_error();
    }
}

// The stored exception is put back into the indicator, where python_error captures it, and the
// result is moved out.
nb::object PyAwaiter::await_resume() {
    if (error) {
        set_raised(error);
        error.reset();
        throw nb::python_error();
    }
    return std::move(result);
}

// Always returns null with an error set. Other nanobind builtin exception kinds fall back to
// RuntimeError.
PyObject* set_python_error_from(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error& e) {
        e.restore();
    } catch (nb::builtin_exception& e) {
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

// root is owned from here on and is deleted on every failure path. A default-constructed or
// moved-from Task arrives with an empty handle.
PyObject* make_coroutine(RootBase* root, PyObject* name, PyObject* qualname) noexcept {
    if (!root->handle()) {
        delete root;
        PyErr_SetString(PyExc_RuntimeError, "coroutine has no frame (already consumed)");
        return nullptr;
    }
    PyTypeObject* tp = coroutine_type();
    if (!tp) {
        delete root;
        return nullptr;
    }
    auto* self = PyObject_GC_New(CoroObject, tp);
    if (!self) {
        delete root;
        return nullptr;
    }
    // Every field is set before tracking because coro_traverse reads driver.pending.
    self->root = root;  // (PyObject_GC_New already took a reference to the heap type)
    new (&self->driver) Driver();
    self->name = Py_NewRef(name);
    self->qualname = Py_NewRef(qualname);
    self->weakrefs = nullptr;
    self->started = false;
    self->running = false;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

namespace {

// Interned (`__name__`, `__qualname__`) from a new reference to a qualified name (null: error set);
// `__name__` is its last dotted part.
std::pair<nb::object, nb::object> interned_names(PyObject* made) {
    // The search runs from the end, so "Outer.Inner.run" gives __name__ "run". A name with no dot
    // returns one object for both.
    if (!made) throw nb::python_error();
    PyUnicode_InternInPlace(&made);
    nb::object qualname = nb::steal(made);
    Py_ssize_t length = PyUnicode_GetLength(made);
    Py_ssize_t dot = PyUnicode_FindChar(made, '.', 0, length, -1);
    if (dot < 0) return {qualname, qualname};
    PyObject* name = PyUnicode_Substring(made, dot + 1, length);
    if (!name) throw nb::python_error();
    PyUnicode_InternInPlace(&name);
    return {nb::steal(name), qualname};
}

}  // namespace

// For a class whose __qualname__ is "Outer.Inner", binding "run" gives qualname "Outer.Inner.run"
// and name "run". For a module, both are the bare name.
CoroutineName coroutine_name(nb::handle scope, const char* name) {
    auto [short_name, qualname] =
        PyType_Check(scope.ptr())
            ? interned_names(PyUnicode_FromFormat("%U.%s", scope.attr("__qualname__").ptr(), name))
            : interned_names(PyUnicode_FromString(name));
    return {std::move(short_name), std::move(qualname)};
}

}  // namespace bridge_detail

nb::object to_coroutine(bridge_detail::RootBase* root, const char* qualname) {
    // The unique_ptr deletes the root if interning throws. make_coroutine takes ownership even
    // when it fails, so ownership is released just before that call.
    std::unique_ptr<bridge_detail::RootBase> owned(root);
    auto [name, qual] = bridge_detail::interned_names(PyUnicode_FromString(qualname));
    PyObject* coro = bridge_detail::make_coroutine(owned.release(), name.ptr(), qual.ptr());
    if (!coro) throw nb::python_error();
    return nb::steal(coro);
}

Task<void> sleep(double seconds) { co_await py_await(py::import("asyncio").attr("sleep")(seconds)); }

}  // namespace cli
