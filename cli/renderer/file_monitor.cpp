// file_monitor messages: hand the payload to the artifact writer and announce each written file.
#include "cli/renderer/stream_renderer.hpp"

#include "cli/common/console_io.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/renderer/module_level.hpp"
#include "cli/renderer/render_output.hpp"

namespace cli::renderer {

void StreamRenderer::_render_file_monitor(nb::dict msg) {
    nb::str file_path = py::str_or(py::get(msg, "file_path"));
    nb::str file_type = py::str_or(py::get(msg, "file_type"), "file");
    nb::object content = py::get(msg, "content");
    nb::object thread_hint = py::strip(py::str_or(py::get(msg, "thread_id")));
    if (!py::truthy(thread_hint)) thread_hint = _artifact_thread_hint;

    nb::object written;
    try {
        written = write_output_drops_fn()(nb::arg("file_type") = file_type, nb::arg("file_path") = file_path,
                                          nb::arg("content") = content, nb::arg("thread_hint") = thread_hint);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        // A file that cannot be written must not end the stream: a warning, like the program's
        // others on standard error, so the output a reader parses keeps only the announced files.
        console_io::warn(nb::str("failed to write generated file: ") + error_text(e));
        return;
    }

    nb::object as_tuple = py::import("builtins").attr("tuple");
    for (nb::handle artifact : written) {
        nb::object pair = as_tuple(artifact);
        nb::object line = format_generated_line_fn()(pair[0], pair[1]);
        // Printed whole and unstyled: an outside reader parses this line.
        print_verbatim(console, _safe_text(text::strip_control(line)));
    }
}

}  // namespace cli::renderer
