#include "cli/upload_gate/multipart.hpp"

#include "cli/common/py.hpp"

namespace cli::upload_gate {

nb::str new_boundary() {
    nb::object hex = py::import("uuid").attr("uuid4")().attr("hex");
    return nb::borrow<nb::str>(nb::str("----helm-desk-upload-") + hex);
}

nb::str quoted_file_name(nb::handle name) {
    nb::object text = py::str(name);
    text = text.attr("replace")("\"", "%22").attr("replace")("\r", "%0D").attr("replace")("\n", "%0A");
    return nb::borrow<nb::str>(text);
}

MultipartBody::MultipartBody(nb::str boundary) : boundary_(std::move(boundary)) {}

void MultipartBody::put(const char* ascii) { chunks_.append(nb::bytes(ascii)); }

void MultipartBody::put_text(nb::handle text) { chunks_.append(text.attr("encode")("utf-8")); }

void MultipartBody::put_delimiter() {
    put("--");
    put_text(boundary_);
    put("\r\n");
}

void MultipartBody::append_field(nb::handle name, nb::handle value) {
    put_delimiter();
    put("Content-Disposition: form-data; name=\"");
    put_text(name);
    put("\"\r\n\r\n");
    put_text(value);
    put("\r\n");
}

void MultipartBody::append_file(nb::handle name, nb::handle filename, nb::handle content, nb::handle content_type) {
    put_delimiter();
    put("Content-Disposition: form-data; name=\"");
    put_text(name);
    put("\"; filename=\"");
    // A name from the file system that is not UTF-8 holds lone surrogates standing for its bytes:
    // those bytes go out as they are, so the service gets the name the file has.
    chunks_.append(filename.attr("encode")("utf-8", "surrogateescape"));
    put("\"\r\nContent-Type: ");
    put_text(content_type);
    put("\r\n\r\n");
    chunks_.append(content);
    put("\r\n");
}

nb::bytes MultipartBody::finish() {
    put("--");
    put_text(boundary_);
    put("--\r\n");
    // One copy of the file's bytes into the body, however large the file.
    return nb::borrow<nb::bytes>(nb::bytes("").attr("join")(chunks_));
}

}  // namespace cli::upload_gate
