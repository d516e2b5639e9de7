#include "cli/common/arg_checks.hpp"

#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"

namespace cli::arg_checks {

void text_or_none(nb::handle value, const char* name) {
    if (value.is_none() || py::is_str(value)) return;
    raise(PyExc_TypeError,
          std::string(name) + " must be str or None, not " + nb::type_name(value.type()).c_str());
}

}  // namespace cli::arg_checks
