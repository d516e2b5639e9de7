// What a request to a service does with a redirect (urllib's HTTPRedirectHandler, made to order
// for cli/common/service_http), and the origin rules the agent's handshake shares:
// - Follow: redirects are followed as urllib does, except that
//   - only to http and https addresses;
//   - never to a placeholder address (cli/common/placeholder_address.hpp): refused before the
//     name is looked up;
//   - the token headers (token_key::kTokenHeaders) are dropped when the redirect leads
//     to another scheme, host or port, so a token never reaches a third party;
//   - the redirect's own body is read by its framing (cli/common/reply_body.hpp) up to the reply
//     cap before it is dropped; a framing that cannot be read or a body cut short fails the request.
// - Refuse: no redirect is followed.
// A redirect that is not followed is the error reply it is: HTTPError with its status.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

namespace cli::token_redirect {

namespace nb = nanobind;

enum class Redirects {
    // http and https redirects are followed, by the rules above.
    Follow,
    // Every redirect is the error reply it is (HTTPError with its status): a request that must
    // reach the address it was sent to, such as an upload.
    Refuse,
};

// A new redirect handler for an opener (urllib.request.build_opener). A followed redirect's own
// body is read up to `body_cap_bytes`; a larger one refuses the redirect, naming `body_cap_text`.
nb::object redirect_handler(Redirects redirects, std::size_t body_cap_bytes, const char* body_cap_text);

// True when both URLs have the same scheme, host and effective port.
bool same_origin(nb::handle url_a, nb::handle url_b);

// True when `name` (any letter case) is one of the headers that carry the user's token.
bool is_token_header(nb::handle name);

// A redirect's target as a refusal names it: scheme, host, port and path, without user info, query
// or fragment, so neither a password nor a token echoed in the Location reaches the output.
nb::str shown_target(nb::handle url);

}  // namespace cli::token_redirect
