#include "cli/common/module_entry.hpp"

#include <exception>

#include "cli/common/kept.hpp"

namespace cli {

namespace nb = nanobind;

void begin_module(nb::handle m) { bind_keeper(m); }

int run_module_body(PyObject* module, void (*body)(nb::module_)) noexcept {
    try {
        begin_module(module);
        body(nb::borrow<nb::module_>(module));
        return 0;
    } catch (nb::python_error& e) {
        const bool import_failed = e.matches(PyExc_ImportError);
        e.restore();
        if (!import_failed)
            nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace cli
