#include "cli/common/redact.hpp"

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"

namespace cli::redact {

nb::str secret_in(nb::handle text, nb::handle secret) {
    nb::str whole = py::str(text);
    if (!py::is_str(secret) || py::len(secret) <= 8) return whole;
    return nb::borrow<nb::str>(whole.attr("replace")(secret, text::mask_secret(secret)));
}

}  // namespace cli::redact
