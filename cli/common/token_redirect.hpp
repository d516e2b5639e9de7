// An urllib opener for requests that carry the user's token. Redirects are followed as urllib
// always does, except that the token headers (Orvelo-Authorization, x-user-token) are dropped when
// the redirect leads to another scheme, host or port, so a token never reaches a third party.
//
//   nb::object reply = cli::token_redirect::opener().attr("open")(request, nb::arg("timeout") = 30);
//
// Errors are urllib's own (HTTPError before URLError), exactly as from urllib.request.urlopen.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::token_redirect {

namespace nb = nanobind;

// One process-wide opener (created on first use; safe to share between threads).
nb::handle opener();

// True when both URLs have the same scheme, host and effective port.
bool same_origin(nb::handle url_a, nb::handle url_b);

// True when `name` (any letter case) is one of the headers that carry the user's token.
bool is_token_header(nb::handle name);

}  // namespace cli::token_redirect
