#include "cli/renderer/message_values.hpp"

namespace cli::renderer {

bool is_empty(nb::handle value) {
    if (!value.is_valid() || value.is_none()) return true;
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 0;
}

nb::str text_form(nb::handle value) { return nb::str(value); }

nb::object get_or_none(nb::dict msg, const char* key) {
    return msg.attr("get")(key, nb::none());
}

nb::object first_non_empty(nb::dict msg, std::initializer_list<const char*> keys,
                           nb::object fallback) {
    for (const char* key : keys) {
        nb::object value = get_or_none(msg, key);
        if (!is_empty(value)) return value;
    }
    return fallback;
}

bool has_visible_text(nb::handle text) {
    return !is_empty(nb::str(text).attr("strip")());
}

}  // namespace cli::renderer
