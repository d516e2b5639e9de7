#include "cli/renderer/render_output.hpp"

namespace cli::renderer {

namespace {

nb::object module_attr(const char* module, const char* name) {
    return nb::module_::import_(module).attr(name);
}

// Escape sequences (CSI, OSC, two-character forms) and C0/C1 controls except newline and tab.
nb::object control_pattern() {
    static nb::handle pattern = module_attr("re", "compile")(
        "\x1b\\[[0-?]*[ -/]*[@-~]|\x1b\\][^\x07\x1b]*(?:\x07|\x1b\\\\)?|\x1b[@-_]?|"
        "[\x00-\x08\x0b-\x1f\x7f-\x9f]").release();
    return nb::borrow(pattern);
}

}  // namespace

nb::str clean_service_text(nb::handle value) {
    return nb::str(control_pattern().attr("sub")("", nb::str(value)));
}

nb::str escape_markup(nb::handle value) {
    return nb::str(module_attr("rich.markup", "escape")(clean_service_text(value)));
}

void print_markup(nb::handle console, nb::handle markup) {
    console.attr("print")(markup, nb::arg("emoji") = false, nb::arg("highlight") = false);
}

void print_verbatim(nb::handle console, nb::handle text) {
    console.attr("print")(text, nb::arg("markup") = false, nb::arg("emoji") = false,
                          nb::arg("highlight") = false, nb::arg("soft_wrap") = true);
}

void print_renderable(nb::handle console, nb::handle renderable) {
    console.attr("print")(renderable);
}

bool console_no_color(nb::handle console) {
    nb::object value = nb::getattr(console, "no_color", nb::none());
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace cli::renderer
