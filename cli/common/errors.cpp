/*
 * Raises, sorts and describes host exceptions. Every raise goes through set_raised, which puts the
 * exact instance and its traceback into the error indicator before nb::python_error is thrown to
 * carry it.
 */
#include "cli/common/errors.hpp"

#include "cli/common/py.hpp"

namespace cli {

void raise(nb::handle type, std::string_view message) {
    nb::object exc = type(py::text(message));
    raise_instance(exc);
}

void raise_instance(nb::handle exc) {
    set_raised(exc);
    throw nb::python_error();
}

void set_raised(nb::handle exc) noexcept {
    PyObject* tb = PyException_GetTraceback(exc.ptr());
    // PyErr_Restore takes ownership of all three. The type and value get new references, while
    // PyException_GetTraceback already returns a new reference, or null when there is none.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), tb);
}

void raise_from(nb::handle exc, nb::handle cause) {
    // Cause and context are both set to the same object; each setter steals a reference, hence
    // Py_NewRef on each.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));  // also sets __suppress_context__
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    raise_instance(exc);
}

bool is_ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

void run_pending_signal_handlers() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

nb::object interrupt_behind(const nb::python_error& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) return nb::borrow(e.value());
    if (!is_ordinary(e)) return nb::object();
    // PyException_GetCause gives a new reference or null, hence steal. For example, a RuntimeError
    // caused by KeyboardInterrupt yields that interrupt.
    nb::object cause = nb::steal(PyException_GetCause(e.value().ptr()));
    if (cause.is_valid() && PyErr_GivenExceptionMatches(cause.ptr(), PyExc_KeyboardInterrupt)) return cause;
    return nb::object();
}

void InterruptOrFailure::take(nb::python_error& e) {
    if (e.matches(PyExc_KeyboardInterrupt))
        interrupted = true;
    else if (is_ordinary(e))
        failure.emplace(std::move(e));
    else
        throw;
}

nb::str error_type_name(nb::handle exc) {
    return nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__"));
}

nb::str error_text(nb::handle exc) {
    nb::str text = py::str(exc);
    // An exception whose str is empty, such as ValueError(), reports "ValueError".
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return error_type_name(exc);
    return text;
}

nb::str error_text(const nb::python_error& e) { return error_text(e.value()); }

nb::str os_error_words(const nb::python_error& e) {
    nb::object words = nb::getattr(e.value(), "strerror", nb::none());
    return py::is_nonempty_str(words) ? nb::borrow<nb::str>(words) : error_text(e);
}

nb::object make_exception_class(nb::module_& m, const char* name, nb::handle base, const char* doc) {
    std::string qualified = std::string(nb::borrow<nb::str>(m.attr("__name__")).c_str()) + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
    if (!cls) throw nb::python_error();
    nb::object result = nb::steal(cls);
    m.attr(name) = result;
    return result;
}

}  // namespace cli
