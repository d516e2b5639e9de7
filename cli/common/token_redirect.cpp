#include "cli/common/token_redirect.hpp"

#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"
#include "cli/common/reply_body.hpp"
#include "cli/common/token_vocabulary.hpp"

namespace cli::token_redirect {

namespace {

nb::object effective_port(nb::handle parts) {
    nb::object port = parts.attr("port");  // ValueError for a malformed port
    if (!port.is_none()) return port;
    std::string scheme = py::utf8(parts.attr("scheme"));
    if (scheme == "http") return nb::int_(80);
    if (scheme == "https") return nb::int_(443);
    return nb::none();
}

// The redirect, not followed: urllib's HTTPError for it (the reply's status and body), as urllib
// itself refuses one. `why` goes into the error's reason.
[[noreturn]] void refuse(nb::handle req, nb::handle fp, nb::handle code, nb::handle msg, nb::handle headers,
                         nb::handle why, nb::handle body = nb::handle()) {
    nb::object reason = why.is_valid() ? nb::object(nb::str("{} - {}").format(msg, why)) : nb::borrow(msg);
    nb::object error = py::import("urllib.error")
                           .attr("HTTPError")(req.attr("full_url"), code, reason, headers, body.is_valid() ? body : fp);
    raise_instance(error);
}

nb::object refuse_every_redirect(nb::handle, nb::handle req, nb::handle fp, nb::handle code, nb::handle msg,
                                 nb::handle headers, nb::handle) {
    refuse(req, fp, code, msg, headers, nb::handle());
}

// The stock redirect rules for an http or https target that is no placeholder, then the token
// headers taken off a request that changes origin.
nb::object follow_web_redirect(std::size_t body_cap_bytes, const std::string& body_cap_text, nb::handle self,
                               nb::handle req, nb::handle fp, nb::handle code, nb::handle msg, nb::handle headers,
                               nb::handle newurl) {
    nb::object target = py::import("urllib.parse").attr("urlsplit")(newurl);
    nb::str scheme = py::lower(target.attr("scheme"));
    if (!scheme.equal(nb::str("http")) && !scheme.equal(nb::str("https"))) {
        refuse(req, fp, code, msg, headers, nb::str("redirection to {!r} is not allowed").format(newurl));
    }
    nb::object placeholder = placeholder_address::placeholder_host(newurl);
    if (!placeholder.is_none()) {
        refuse(req, fp, code, msg, headers,
               nb::str("redirection to the placeholder address {} is refused").format(placeholder));
    }
    // urllib reads the redirect's body whole before it follows: read it here, by its framing and
    // within the cap, then close it, so that urllib's own read finds nothing more to read.
    nb::bytes body = reply_body::read(fp, body_cap_bytes);
    fp.attr("close")();
    if (body.size() > body_cap_bytes) {
        refuse(req, fp, code, msg, headers, nb::str("its body is larger than {}").format(py::text(body_cap_text)),
               py::import("io").attr("BytesIO")());
    }
    nb::handle base = py::import("urllib.request").attr("HTTPRedirectHandler");
    nb::object follow = base.attr("redirect_request")(self, req, fp, code, msg, headers, newurl);
    if (follow.is_none() || same_origin(req.attr("full_url"), follow.attr("full_url"))) return follow;
    for (const char* name : token_key::kTokenHeaders) {
        // urllib stores header names capitalised ("X-user-token").
        follow.attr("remove_header")(nb::str(name).attr("capitalize")());
    }
    return follow;
}

}  // namespace

bool is_token_header(nb::handle name) {
    nb::str folded = py::lower(name);
    for (const char* token_header : token_key::kTokenHeaders) {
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
               a.attr("hostname").equal(b.attr("hostname")) && effective_port(a).equal(effective_port(b));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;  // an unreadable address is never trusted with the token
    }
}

nb::str shown_target(nb::handle url) {
    nb::handle parse = py::import("urllib.parse");
    nb::object parts = parse.attr("urlsplit")(url);
    nb::object host = parts.attr("netloc").attr("rpartition")("@")[2];
    return nb::str(parse.attr("urlunsplit")(nb::make_tuple(parts.attr("scheme"), host, parts.attr("path"), "", "")));
}

nb::object redirect_handler(Redirects redirects, std::size_t body_cap_bytes, const char* body_cap_text) {
    nb::object handler = py::import("urllib.request").attr("HTTPRedirectHandler")();
    nb::object rule = nb::cpp_function(&refuse_every_redirect);
    if (redirects == Redirects::Follow) {
        rule = nb::cpp_function([body_cap_bytes, cap_text = std::string(body_cap_text)](
                                    nb::handle self, nb::handle req, nb::handle fp, nb::handle code, nb::handle msg,
                                    nb::handle headers, nb::handle newurl) {
            return follow_web_redirect(body_cap_bytes, cap_text, self, req, fp, code, msg, headers, newurl);
        });
    }
    handler.attr("redirect_request") = py::import("types").attr("MethodType")(rule, handler);
    return handler;
}

}  // namespace cli::token_redirect
