// The token vocabulary every module speaks: the keys of a token object (as the user service returns
// it, as the credentials file keeps it and as a caller hands one in) and the other keys whose value
// is a token. Names are `const char` arrays, as the wire vocabulary's are (wire_vocabulary.hpp).
#pragma once

namespace cli::token_key {

// ---- a token object ----
inline constexpr char kAccessToken[] = "accessToken";
inline constexpr char kRefreshToken[] = "refreshToken";
inline constexpr char kExpiresIn[] = "expiresIn";  // lifetime in seconds

// ---- keys that carry a token (a plain one, or a token object or its JSON text) ----
inline constexpr char kDefaultToken[] = "defaultToken";  // the query configuration's token
inline constexpr char kUserToken[] = "userToken";        // the agent URL's query parameter
inline constexpr char kOrveloToken[] = "orveloToken";    // the user lookup's request body

// ---- request headers that carry the token ----
// Every request that sends the token names these; a failure's text masks their values, and a
// redirect to another origin drops them (cli/common/token_redirect.hpp).
inline constexpr char kAuthorizationHeader[] = "Orvelo-Authorization";
inline constexpr char kUserTokenHeader[] = "x-user-token";
inline constexpr const char* kTokenHeaders[] = {kAuthorizationHeader, kUserTokenHeader};

}  // namespace cli::token_key
