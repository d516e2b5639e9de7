// Handshake redirects held to the configured origin. websockets follows a redirect itself (3xx
// with a Location, up to its own limit) and refuses only a TLS downgrade; the token rides in the
// URL and in every query frame, so a redirect to another scheme, host or port is not followed.
// A redirect within the origin is followed: the service may move its endpoint on its own host,
// and the token then only goes back to whom it was configured for. Each hop is checked against
// the address it leaves; every hop before it stayed within the origin, so a chain stops at the
// first step that would leave it. The origin test is the one the token's HTTP requests use
// (token_redirect::same_origin); it knows no default port for ws and wss, so "ws://h" and
// "ws://h:80" count as two origins and such a redirect is refused rather than guessed at.
#include "cli/wire_link/client.hpp"

#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/token_redirect.hpp"

namespace cli::wire_link {

namespace {

nb::object refusal(const char* why, nb::handle target) {
    return py::import("websockets.exceptions")
        .attr("SecurityError")(nb::str(why) + token_redirect::shown_target(target));
}

// The library's answer to a failed handshake (the error, the URL to follow next, or its own
// refusal of the redirect), with a redirect to another origin refused whatever the library said.
nb::object process_redirect(nb::handle opener, nb::handle exc) {
    nb::object decided;
    try {
        decided = nb::handle(Py_TYPE(opener.ptr())).attr("process_redirect")(opener, exc);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;  // a Location it cannot read: its error would quote it whole
    }
    if (decided.is_valid() && decided.is(exc)) return decided;  // no redirect
    nb::object uri = opener.attr("uri");
    nb::object target =
        decided.is_valid() && py::is_str(decided)
            ? decided
            : py::import("urllib.parse").attr("urljoin")(uri, exc.attr("response").attr("headers")["Location"]);
    if (!token_redirect::same_origin(uri, target))
        return refusal("the agent service redirected to another origin, not followed: ", target);
    if (!decided.is_valid())
        return refusal("the agent service redirected to an address that cannot be opened: ", target);
    return decided;
}

}  // namespace

void refuse_cross_origin_redirects(nb::handle opener) {
    opener.attr("process_redirect") =
        py::import("types").attr("MethodType")(nb::cpp_function(&process_redirect), opener);
}

}  // namespace cli::wire_link
