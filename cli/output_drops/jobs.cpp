#include "cli/output_drops/jobs.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/output_drops/records.hpp"

namespace cli::output_drops {

namespace {

nb::object utf8_bytes(nb::handle text) { return text.attr("encode")("utf-8"); }

// The value's text form (the text itself, else its readable notation) as UTF-8.
nb::object text_form_bytes(nb::handle value) { return utf8_bytes(py::str(value)); }

nb::object json_bytes(nb::handle value) { return utf8_bytes(json::dumps(value, json::Style::Pretty)); }

// A JSON document of the value; a value the encoder refuses (or text that is no valid UTF-8) falls
// back to `fallback(value)`, whose own failure reaches the caller.
template <typename Fallback>
nb::object json_or(nb::handle value, Fallback fallback) {
    try {
        return json_bytes(value);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    }
    return fallback(value);
}

nb::object json_or_quoted_text(nb::handle value) {
    return json_or(value, [](nb::handle v) { return json_bytes(py::str(v)); });
}

nb::object json_or_text(nb::handle value) { return json_or(value, text_form_bytes); }

// RFC 4180 table through the host's csv writer: header from the first item's keys, a missing key
// an empty field, an unknown key or a non-object item an error.
nb::object csv_table(nb::handle items) {
    nb::object buffer = py::import("io").attr("StringIO")();
    nb::object header = py::import("builtins").attr("list")(items[0].attr("keys")());
    nb::object writer = py::import("csv").attr("DictWriter")(buffer, header);
    writer.attr("writeheader")();
    writer.attr("writerows")(items);
    return utf8_bytes(buffer.attr("getvalue")());
}

bool is_table(nb::handle content) { return py::is_list(content) && py::len(content) > 0 && py::is_dict(content[0]); }

nb::object csv_bytes(nb::handle content) {
    if (py::is_str(content)) return utf8_bytes(content);
    if (is_table(content)) return csv_table(content);
    return json_or_text(content);
}

nb::object other_bytes(nb::handle content) {
    if (py::is_str(content)) return text_form_bytes(content);
    return json_or_text(content);
}

// Appends one job unless `data` is empty; the label becomes one trimmed line.
void add_job(nb::list& jobs, nb::handle label, nb::handle data) {
    if (py::len(data) == 0) return;
    nb::object line = label.attr("replace")("\n", " ").attr("replace")("\r", " ");
    nb::str text = py::strip(line);
    if (py::len(text) == 0) text = nb::str("(artifact)");
    jobs.append(new_job(text, data));
}

nb::object path_or(nb::handle path_text, const char* fallback) {
    return py::len(path_text) > 0 ? nb::borrow(path_text) : nb::str(fallback);
}

}  // namespace

nb::list file_monitor_to_artifact_jobs(nb::str file_type, nb::str file_path, nb::handle content) {
    nb::object kind = py::lower(py::len(file_type) > 0 ? nb::handle(file_type) : nb::handle(nb::str("file")));
    std::string key = py::utf8(kind);
    nb::str path_text = py::strip(file_path);
    nb::list jobs;

    if (key == "json") {
        add_job(jobs, path_or(path_text, "output.json"), json_or_quoted_text(content));
    } else if (key == "json_folder") {
        if (!py::is_dict(content)) return jobs;
        nb::object folder = path_text.attr("rstrip")("/");
        if (py::len(folder) == 0) folder = nb::str("folder");
        for (auto [name, value] : nb::borrow<nb::dict>(content)) {
            add_job(jobs, folder + nb::str("/") + py::str(name), json_or_quoted_text(value));
        }
    } else if (key == "csv") {
        add_job(jobs, path_or(path_text, "output.csv"), csv_bytes(content));
    } else if (key == "excel" || key == "binary") {
        return jobs;
    } else {
        add_job(jobs, path_or(path_text, "output.json"), other_bytes(content));
    }
    return jobs;
}

}  // namespace cli::output_drops
