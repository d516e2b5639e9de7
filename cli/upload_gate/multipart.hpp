// multipart/form-data bodies (RFC 7578) built into one in-memory byte string.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::upload_gate {

namespace nb = nanobind;

// "----helm-desk-upload-" and 32 fresh random hex digits.
nb::str new_boundary();

// A file name made safe for the quoted Content-Disposition parameter: '"', CR and LF become
// %22, %0D and %0A (so a name can neither end the quotes nor start a header line); any other
// name, non-ASCII included, is unchanged.
nb::str quoted_file_name(nb::handle name);

class MultipartBody {
public:
    explicit MultipartBody(nb::str boundary);

    // Delimiter, Content-Disposition with `name`, blank line, value, CRLF.
    void append_field(nb::handle name, nb::handle value);
    // Delimiter, Content-Disposition with `name` and `filename`, Content-Type, blank line,
    // the content bytes, CRLF. The file name's lone surrogates (a name that is not UTF-8, as the
    // host decodes it) are sent as the bytes they stand for.
    void append_file(nb::handle name, nb::handle filename, nb::handle content, nb::handle content_type);
    // Appends the closing delimiter and returns the whole body.
    nb::bytes finish();

    // Every host-object field, for the garbage collector (cli/common/collected.hpp).
    template <typename Visit>
    void visit_host_fields(Visit&& visit) {
        visit(boundary_), visit(chunks_);
    }

private:
    void put(const char* ascii);
    void put_text(nb::handle text);  // UTF-8, verbatim
    void put_delimiter();

    nb::str boundary_;
    nb::list chunks_;  // byte strings, joined once by finish()
};

}  // namespace cli::upload_gate
