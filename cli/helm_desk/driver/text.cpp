/*
 * Builds the driver's console text. join_text converts each part with str and concatenates the
 * results with no separator, so no parts give the empty text. user_id_text turns a None user id
 * into the empty text. say_upload_failure escapes the failure's text with markup_safe before
 * printing it after the red-tagged prefix.
 */
#include "cli/helm_desk/driver/text.hpp"

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/front/front.hpp"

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

void say_upload_failure(nb::handle console, nb::handle failure) {
    text::print_markup(console, join_text({nb::str("[red]failed to upload attachments:[/red] "),
                                           text::markup_safe(failure_text(failure))}));
}

}  // namespace cli::helm_desk::driver
