#include "cli/common/module_entry.hpp"

#include <exception>

#include "cli/common/errors.hpp"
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
        if (nb::object interrupt = interrupt_behind(e); interrupt.is_valid()) {
            set_raised(interrupt);
            return -1;
        }
        const bool as_raised = e.matches(PyExc_ImportError) || !is_ordinary(e);
        e.restore();
        if (!as_raised) nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace cli
