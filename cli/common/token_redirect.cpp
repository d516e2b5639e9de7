#include "cli/common/token_redirect.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"

namespace cli::token_redirect {

namespace {

constexpr const char* kTokenHeaders[] = {"Orvelo-Authorization", "x-user-token"};

nb::object effective_port(nb::handle parts) {
    nb::object port = parts.attr("port");  // ValueError for a malformed port
    if (!port.is_none()) return port;
    std::string scheme = py::utf8(parts.attr("scheme"));
    if (scheme == "http") return nb::int_(80);
    if (scheme == "https") return nb::int_(443);
    return nb::none();
}

// The stock redirect rules, then the token headers taken off a request that changes origin.
nb::object redirect_request(nb::handle self, nb::handle req, nb::handle fp, nb::handle code, nb::handle msg,
                            nb::handle headers, nb::handle newurl) {
    nb::handle base = py::import("urllib.request").attr("HTTPRedirectHandler");
    nb::object follow = base.attr("redirect_request")(self, req, fp, code, msg, headers, newurl);
    if (follow.is_none() || same_origin(req.attr("full_url"), follow.attr("full_url"))) return follow;
    for (const char* name : kTokenHeaders) {
        // urllib stores header names capitalised ("X-user-token").
        follow.attr("remove_header")(nb::str(name).attr("capitalize")());
    }
    return follow;
}

}  // namespace

bool is_token_header(nb::handle name) {
    nb::str folded = py::lower(name);
    for (const char* token_header : kTokenHeaders) {
        if (folded.equal(py::lower(nb::str(token_header)))) return true;
    }
    return false;
}

bool same_origin(nb::handle url_a, nb::handle url_b) {
    nb::handle parse = py::import("urllib.parse");
    try {
        nb::object a = parse.attr("urlsplit")(url_a);
        nb::object b = parse.attr("urlsplit")(url_b);
        return py::lower(a.attr("scheme")).equal(py::lower(b.attr("scheme"))) &&
               a.attr("hostname").equal(b.attr("hostname")) &&
               effective_port(a).equal(effective_port(b));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;  // an unreadable address is never trusted with the token
    }
}

nb::handle opener() {
    // Shared while the module lives. Two threads racing here build two equivalent openers; the
    // first one kept is used.
    static Kept shared;
    return shared.get_or_make([] {
        nb::handle request = py::import("urllib.request");
        nb::object handler = request.attr("HTTPRedirectHandler")();
        handler.attr("redirect_request") =
            py::import("types").attr("MethodType")(nb::cpp_function(&redirect_request), handler);
        return request.attr("build_opener")(handler);
    });
}

}  // namespace cli::token_redirect
