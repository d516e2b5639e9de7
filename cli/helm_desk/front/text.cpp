// Text from outside (URLs, service replies, error texts, ids) on the console: never parsed as
// markup, no control characters or escape sequences reach the terminal, and tokens are never shown
// in full.
#include "cli/common/text.hpp"
#include "cli/common/py.hpp"
#include "cli/common/recursion_guard.hpp"
#include "cli/common/token_vocabulary.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

// Keys whose values are credentials in the user service's replies and in token objects.
constexpr const char* kSecretKeys[] = {token_key::kAccessToken,  token_key::kRefreshToken,
                                       "access_token",           "refresh_token",
                                       token_key::kDefaultToken, "user_token",
                                       token_key::kUserToken,    "token"};

bool is_secret_key(nb::handle key) {
    if (!py::is_str(key)) return false;
    for (const char* name : kSecretKeys) {
        if (nb::borrow<nb::str>(key).equal(nb::str(name))) return true;
    }
    return false;
}

nb::object masked_secret(nb::handle value) {
    if (py::is_dict(value) || py::is_list(value)) return masked_for_display(value);  // a token object
    if (value.is_none() || !py::truthy(value)) return nb::borrow(value);
    return text::mask_secret(value);
}

}  // namespace

nb::object masked_for_display(nb::handle value) {
    RecursionGuard guard(" while masking a reply");
    if (py::is_dict(value)) {
        nb::dict copy;
        nb::list items = nb::list(value.attr("items")());
        for (nb::handle item : items) {
            copy[item[0]] = is_secret_key(item[0]) ? masked_secret(item[1]) : masked_for_display(item[1]);
        }
        return copy;
    }
    if (py::is_list(value)) {
        nb::list copy;
        for (nb::handle item : nb::list(value)) copy.append(masked_for_display(item));
        return copy;
    }
    return nb::borrow(value);
}

}  // namespace cli::helm_desk
