/*
 * Reads the head of an HTTP error reply's body as text, then closes the reply; each step drops its
 * own ordinary failure, so the text falls back to "".
 */
#include "cli/common/error_reply.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/service_http.hpp"

namespace cli::error_reply {

nb::str body_text(nb::handle http_error) {
    nb::str text("");
    try {
        text = nb::str(service_http::read_head(http_error).attr("decode")("utf-8", "replace"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
    // Tried even after a failed read, so the reply is still released.
    try {
        http_error.attr("close")();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
    return text;
}

}  // namespace cli::error_reply
