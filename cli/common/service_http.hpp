// The one request to a service of the program (the user service, the file service), through urllib,
// with its failures told apart by type (cli/common/service_failure.hpp) and worded by its caller.
//
//   nb::bytes body = service_http::send({url, "POST", data, headers, 20.0, Redirects::Follow,
//                                        placeholder_address::Service::UserService},
//                                       &my_wording);
//
// Two bounds that urllib alone does not give:
// - time: the whole exchange (connect, TLS handshake, sending, the reply's headers, every redirect
//   followed, and the body) ends within its time-out, counted from the start of `send`. Each
//   blocking step gets only the time that is left; once none is, the request has timed out.
//   A name lookup is the host's and is not bounded.
//   Sending the request body is one of those steps: a caller that sends a large body gives its
//   sending time in the time-out (an upload's grows with the file's size).
// - size: every reply body (a 2xx reply's, an error reply's, a followed redirect's) is read by its
//   framing from the reply's own bytes (cli/common/reply_body.hpp), counted as they arrive, up to
//   kReplyCapBytes; a larger one is not read further. No read is left to the host's client, which
//   takes framing numbers the grammar forbids.
//
// A reply is whole only when its framing says so: its Content-Length all arrived, its last chunk
// arrived, or (with neither) the service closed the connection after it. A reply cut short of its
// framing is a broken connection, whatever part of it arrived and however well that part reads; a
// framing that breaks its grammar (reply_body.hpp) is a bad reply. Interim replies (1xx but 101) are
// passed over, up to kMaxInterimReplies of them, each within the host's client's header limits. The
// whole head (every interim reply's and the final one's status line and headers) is read within
// kMaxHeadBytes, counted on the bytes that arrive (the host's client passes over any count of
// "100 Continue" replies on its own); a larger one is a bad reply.
//
// The urllib openers behind `send` are kept for the module's life, one per redirect rule, and shared
// by threads. They take the process's proxy settings, and on Python 3.12 and later its certificate
// settings (SSL_CERT_FILE), when first used: the program sets its environment before any request,
// and a later change in the same process is not seen.
#pragma once

#include <cstddef>
#include <string>

#include <nanobind/nanobind.h>

#include "cli/common/placeholder_address.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/token_redirect.hpp"

namespace cli::service_http {

namespace nb = nanobind;

// The largest reply body read from a service.
inline constexpr std::size_t kReplyCapMebibytes = 4;
inline constexpr std::size_t kReplyCapBytes = kReplyCapMebibytes * 1024 * 1024;
// Interim (1xx) replies passed over before the final one; one more is a bad reply.
inline constexpr int kMaxInterimReplies = 16;
// The bytes a reply's head may take, its interim replies included (give or take the one read of
// the client's buffer, 8 KiB, that shows it went past).
inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;
// kReplyCapBytes as failure lines name it: "4 MiB".
std::string reply_cap_text();

// The reasons (Failure::reason) the exchange gives in its own words, for its caller's line. No
// text of the host's client (its error classes, the bytes of a reply that is not HTTP) reaches it.
inline constexpr char kBrokenConnection[] = "the connection broke off before the whole reply arrived";
inline constexpr char kNotHttp[] = "the reply is not HTTP";
inline constexpr char kUnreadableHead[] = "the reply's headers cannot be read";
inline constexpr char kEncodedReply[] = "the reply is compressed (Content-Encoding), which the program does not read";
inline constexpr char kBadFraming[] = "the reply's framing (its length or its chunks) cannot be read";
inline constexpr char kUnreadableReply[] = "the reply cannot be read";
// TimedOut: "no whole reply within <time-out, whole seconds rounded up> seconds".

using Redirects = token_redirect::Redirects;

struct Request {
    nb::handle url;      // str
    const char* method;  // "GET", "POST"
    nb::handle body;     // bytes, or None
    nb::handle headers;  // dict of header name to value
    double timeout_seconds;
    Redirects redirects;
    placeholder_address::Service service;  // whose address `url` is
};

// A failed request, for its caller to word.
struct Failure {
    service_failure::Kind kind;  // Status, Unreachable, TimedOut, TooLarge or BadReply
    nb::object status;           // Status: the error reply's HTTP status; else None
    nb::str service_message;     // Status: the error reply's body, decoded as UTF-8 with U+FFFD for
                                 // undecodable bytes, up to the cap ("" when it cannot be read whole,
                                 // or is encoded); else "". The wording is given it quoted
                                 // (redact::quote), the tokens masked, as the error's
                                 // `service_message` is.
    nb::object redirect_target;  // Status, a redirect not followed: its target as
                                 // token_redirect::shown_target names it; else None
    nb::str reason;              // Unreachable, TimedOut, BadReply: why, as one phrase; else "". Before
                                 // the request went out (connecting, sending): the client's reason
                                 // as text, or the time-out's words; after it: the words above.
};

// The caller's one-line text of a failure of the request to `url`.
using Wording = nb::str (*)(const Failure& failure, nb::handle url);

// Sends `request` and returns the whole body of its 2xx reply. Fails with:
// - UnconfiguredAddressError when the URL is a placeholder, before anything is looked up or sent;
// - ServiceRequestError (service_failure.hpp), its text from `wording` with every spelling of the
//   value of every token header the request carries masked (cli/common/redact.hpp: a service may
//   echo the token back), the reply's body quoted in it (its first redact::kQuoteCharacters, then
//   how much was left out) and the whole text bounded (redact::kLineCharacters), for every failure
//   from the start of the request to the last byte of its reply:
//   - "status": an error status (after any redirect followed; a redirect not followed is its own
//     status);
//   - "unreachable": the request could not be delivered (the client's reason), or the connection
//     broke before the reply was whole (kBrokenConnection);
//   - "timed_out": the time-out passed, at whatever step;
//   - "too_large": a body over kReplyCapBytes;
//   - "bad_reply": a reply the program cannot read as HTTP (kNotHttp, kUnreadableHead), whose
//     framing breaks its grammar (kBadFraming), a 2xx reply whose body is encoded (kEncodedReply),
//     or that fails to read in any other way (kUnreadableReply);
//   - "unreachable" as well for any other failure of the host's client before the reply came (its
//     own words: a header value it cannot send);
//   An error reply whose body cannot be read (cut short, its framing broken) keeps its status, with
//   an empty service_message.
//   Its cause is the client's own error, unless that error's text shows the token (then none);
// - UnusableAddressError (a ValueError, service_failure.hpp) with the client's own words and error
//   as its cause, for a URL the client cannot use (no http or https, a port that is no number).
// Nothing else leaves it but an interrupt (KeyboardInterrupt, SystemExit, CancelledError) as it came:
// no error of the host's client, and no C++ error of the program's own (a number too large for its
// type), goes untyped.
nb::bytes send(const Request& request, Wording wording);

// ---- reading a 2xx reply's body as JSON: one step for every service -----------------------------

// What a 2xx reply's body failed to be, for its caller's one-line text.
struct JsonFailure {
    enum class Fault {
        NotText,     // not UTF-8: `detail` is the decoder's words
        NotJson,     // not JSON: `detail` is the decoder's description
        Unreadable,  // JSON beyond a limit of the reader: `detail` is the program's words for it
        NotObject,   // JSON, but no object: `detail` is the value
    } fault;
    nb::object detail;
    nb::object text;  // the body as text; None for NotText
};

using JsonWording = nb::str (*)(const JsonFailure& failure);

// The body of the 2xx reply to `request` as text, UTF-8 (strict).
nb::str reply_text(const Request& request, nb::bytes body, JsonWording wording);
// The JSON value of `text`; with `object_only`, a value that is no JSON object fails too.
nb::object reply_json(const Request& request, nb::handle text, JsonWording wording, bool object_only);
// reply_text, then reply_json of an object.
nb::object read_json(const Request& request, nb::bytes body, JsonWording wording);
// Each fails with ServiceRequestError "bad_reply" worded by `wording`, every token of the request's
// token headers masked, the decoder's error as its cause (unless its text shows the token). The
// wording is given `text` and `detail` quoted (redact::quote), as text.

}  // namespace cli::service_http
