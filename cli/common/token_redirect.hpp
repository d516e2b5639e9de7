// What a request to a service does with a redirect (urllib's HTTPRedirectHandler, made to order
// for cli/common/service_http):
// - Follow: redirects are followed as urllib does, except that
//   - only to http and https addresses;
//   - never to a placeholder address (cli/common/placeholder_address.hpp): refused before the
//     name is looked up;
//   - the token headers (Orvelo-Authorization, x-user-token) are dropped when the redirect leads
//     to another scheme, host or port, so a token never reaches a third party;
//   - the redirect's own body is read up to the reply cap before it is dropped.
// - Refuse: no redirect is followed.
// A redirect that is not followed is the error reply it is: HTTPError with its status.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/common/service_http.hpp"

namespace cli::token_redirect {

namespace nb = nanobind;

// A new redirect handler for an opener (urllib.request.build_opener).
nb::object redirect_handler(service_http::Redirects redirects);

// True when both URLs have the same scheme, host and effective port.
bool same_origin(nb::handle url_a, nb::handle url_b);

// True when `name` (any letter case) is one of the headers that carry the user's token.
bool is_token_header(nb::handle name);

}  // namespace cli::token_redirect
