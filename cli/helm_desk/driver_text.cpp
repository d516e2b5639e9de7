#include "cli/helm_desk/driver_text.hpp"

#include "cli/common/py.hpp"

namespace cli::helm_desk::driver {

nb::str join_text(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle p : parts) pieces.append(py::str(p));
    return nb::borrow<nb::str>(nb::str("").attr("join")(pieces));
}

}  // namespace cli::helm_desk::driver
