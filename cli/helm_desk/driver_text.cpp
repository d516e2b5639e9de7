/*
 * Provides the same join_text and user_id_text as the driver text helpers, plus say. say prints
 * one markup line on the console with the print keywords highlight and emoji set to false.
 */
#include "cli/helm_desk/driver_text.hpp"

#include "cli/common/py.hpp"

using namespace nanobind::literals;

namespace cli::helm_desk::driver {

nb::str join_text(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle p : parts) pieces.append(py::str(p));
    return nb::borrow<nb::str>(nb::str("").attr("join")(pieces));
}

nb::object user_id_text(nb::handle cfg) {
    nb::object user_id = cfg["user_id"];
    return user_id.is_none() ? nb::object(nb::str("")) : user_id;
}

void say(nb::handle console, nb::handle markup_line) {
    // Keeps the markup tags in the line active. Placed values should already be escaped by the
    // caller.
    console.attr("print")(markup_line, "highlight"_a = false, "emoji"_a = false);
}

}  // namespace cli::helm_desk::driver
