// The four outgoing kinds of agent message, all through one sender that serialises the payload
// (non-ASCII unescaped, ", " and ": " separators, keys in insertion order) and writes one text frame.
#include "cli/wire_link/client.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/token_vocabulary.hpp"
#include "cli/common/wire_vocabulary.hpp"

namespace cli::wire_link {

Task<void> AgentWsV3Client::send_raw(nb::dict payload) {
    if (ws.is_none()) raise(PyExc_RuntimeError, "WebSocket is not connected");
    nb::object connection = ws;
    nb::str text = json::dumps(payload, json::Style::Unicode);
    // Text from the command line can hold undecodable bytes (as lone surrogates). The library would
    // fail inside its send and drop the connection; refuse the frame instead, connection intact.
    if (!PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) {
        nb::python_error cause;
        raise_from(nb::handle(PyExc_ValueError)(nb::str("the message holds text that is not valid UTF-8")),
                   cause.value());
    }
    debug_print_raw(nb::str("SEND"), text);
    co_await py_await(connection.attr("send")(text));
}

Task<void> AgentWsV3Client::send_query(nb::str query, nb::object attachments, nb::object scenario,
                                       nb::object config_payload, nb::object system_prompt, nb::object language) {
    nb::dict message;
    message[wire::key::kType] = wire::type::kQuery;
    message["query"] = query;
    message["user_id"] = config.attr("user_id");
    message["attachments"] = (py::is_list(attachments) && py::truthy(attachments)) ? attachments : nb::list();
    if (py::is_nonempty_str(scenario)) message["scenario"] = scenario;
    if (!config_payload.is_none()) {
        message["config"] = config_payload;
        remember_sent_token(config_payload);
    }
    if (py::is_nonempty_str(system_prompt)) message["system_prompt"] = system_prompt;
    if (py::is_nonempty_str(language)) message["language"] = language;
    co_await send_raw(message);
}

Task<void> AgentWsV3Client::send_interrupt() {
    nb::dict message;
    message[wire::key::kType] = wire::type::kInterrupt;
    co_await send_raw(message);
}

Task<void> AgentWsV3Client::send_terminate() {
    nb::dict message;
    message[wire::key::kType] = wire::type::kTerminate;
    co_await send_raw(message);
}

Task<void> AgentWsV3Client::send_answer(nb::str message_id, nb::dict answers, nb::str as_type) {
    nb::dict message;
    message[wire::key::kType] = as_type;
    message[wire::key::kMessageId] = message_id;
    message[wire::key::kAnswers] = answers;
    co_await send_raw(message);
}

// A query configuration can carry a token older than config.user_token after a refresh; both
// stay masked in debug lines for the client's life. So do the tokens of a "defaultToken" anywhere
// in it: a plain token, or a token object (or its JSON text) with "accessToken" and "refreshToken".
void AgentWsV3Client::remember_sent_token(nb::handle config_payload) {
    remember_token_text(py::get(config_payload, "user_token"));
    remember_default_tokens(config_payload, 0);
}

void AgentWsV3Client::remember_token_text(nb::handle token) {
    if (!py::is_nonempty_str(token)) return;
    for (nb::handle form : {nb::handle(token), nb::handle(py::strip(token))}) {
        if (py::truthy(form) && PySequence_Contains(sent_tokens_.ptr(), form.ptr()) != 1) sent_tokens_.append(form);
    }
}

void AgentWsV3Client::remember_token_object(nb::handle value) {
    nb::object object = nb::borrow(value);
    if (py::is_str(value)) {
        nb::str trimmed = py::strip(value);
        if (!py::truthy(trimmed.attr("startswith")("{"))) {
            remember_token_text(value);
            return;
        }
        try {
            object = json::loads(trimmed);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            remember_token_text(value);
            return;
        }
    }
    if (!py::is_dict(object)) return;
    remember_token_text(py::get(object, token_key::kAccessToken));
    remember_token_text(py::get(object, token_key::kRefreshToken));
}

void AgentWsV3Client::remember_default_tokens(nb::handle value, int depth) {
    // Payloads come from the command line; a bounded walk keeps a pathological one harmless.
    constexpr int kMaxDepth = 64;
    if (depth > kMaxDepth) return;
    if (py::is_dict(value)) {
        for (auto [key, item] : nb::borrow<nb::dict>(value)) {
            if (py::is_str(key) && key.equal(py::interned(token_key::kDefaultToken))) remember_token_object(item);
            remember_default_tokens(item, depth + 1);
        }
    } else if (py::is_list(value)) {
        for (nb::handle item : nb::borrow<nb::list>(value)) remember_default_tokens(item, depth + 1);
    }
}

}  // namespace cli::wire_link
