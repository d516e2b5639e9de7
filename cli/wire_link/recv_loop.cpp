// The receive task: every frame of one connection becomes an agent message on the incoming queue;
// the task ends by queuing exactly one "_connection_error", or with nothing when it is cancelled.
#include "cli/wire_link/client.hpp"

#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/wire_vocabulary.hpp"

namespace cli::wire_link {

namespace {

// The message that ends the stream: `text` says what ended it. When the service closed the
// connection with a close frame, its code and reason go in as they came, so a reader decides from
// them (a code is a number, a reason the service's own words) and never from the text, which also
// holds the library's words and the numbers of both sides' frames.
nb::dict connection_error(nb::handle text, nb::handle received_close) {
    nb::dict message;
    message[wire::key::kType] = wire::type::kConnectionError;
    message[wire::key::kErrorMessage] = text;
    if (received_close.is_valid() && !received_close.is_none()) {
        message[wire::key::kCloseCode] = nb::int_(received_close.attr("code"));
        message[wire::key::kCloseReason] = py::str(received_close.attr("reason"));
    }
    return message;
}

nb::str normal_close_text(nb::handle closed_error) {
    nb::object frame = closed_error.attr("rcvd");
    if (frame.is_none()) frame = closed_error.attr("sent");
    if (frame.is_none()) return nb::str("connection closed");
    std::string text = "connection closed (code=" + py::utf8(frame.attr("code"));
    nb::object reason = frame.attr("reason");
    if (py::truthy(reason)) text += ", reason=" + py::utf8(reason);
    return py::text(text + ")");
}

// The queue has no size limit, and while frames are buffered `recv` returns without suspending, so
// a service sending faster than the driver renders would pile its whole stream up in the queue.
// Every kBacklogCheckEvery messages the task looks at the backlog and, past kBacklogLimit, lets the
// consumer run before it reads on; the socket then holds the rest, as for any slow reader.
constexpr int kBacklogCheckEvery = 32;
constexpr std::size_t kBacklogLimit = 64;

const char* json_kind(nb::handle v) {
    if (py::is_list(v)) return "an array";
    if (py::is_str(v)) return "a string";
    if (v.is_none()) return "null";
    if (py::is_bool(v)) return "a boolean";
    return "a number";
}

}  // namespace

Task<void> AgentWsV3Client::make_recv_loop() const { return recv_loop(ws, incoming_queue, config, sent_tokens_); }

Task<void> recv_loop(nb::object ws, nb::object queue, nb::object config, nb::object sent_tokens) {
    nb::object put = queue.attr("put_nowait");
    nb::handle closed = py::import("websockets.exceptions").attr("ConnectionClosed");
    nb::handle closed_ok = py::import("websockets.exceptions").attr("ConnectionClosedOK");
    nb::handle decode_error = py::import("json").attr("JSONDecodeError");
    nb::handle type_key = py::interned(wire::key::kType);
    nb::handle heartbeat = py::interned(wire::type::kHeartbeat);
    nb::str recv_direction("RECV");
    nb::object queued_count = queue.attr("qsize");
    int since_backlog_check = 0;
    nb::object ending;
    nb::object received_close;  // the service's close frame, when the stream ended with one
    try {
        nb::object recv = ws.attr("recv");
        for (;;) {
            nb::object frame = co_await py_await(recv());
            print_frame_debug(config, sent_tokens, recv_direction, frame);
            nb::object text = frame;
            if (PyBytes_Check(frame.ptr())) {
                try {
                    text = frame.attr("decode")("utf-8");
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
                    ending = nb::str("received a binary frame that is not valid UTF-8");
                    break;
                }
            }
            nb::object message;
            try {
                message = json::loads(text);
            } catch (nb::python_error& e) {
                if (!e.matches(decode_error)) throw;
                nb::dict raw;
                raw[wire::key::kType] = wire::type::kRaw;
                raw["raw"] = text;
                put(raw);
                continue;
            }
            if (!py::is_dict(message)) {
                ending =
                    py::text(std::string("received a JSON frame that is not an object (") + json_kind(message) + ")");
                break;
            }
            PyObject* type = PyDict_GetItemWithError(message.ptr(), type_key.ptr());
            if (!type && PyErr_Occurred()) throw nb::python_error();
            if (type && PyUnicode_Check(type) && heartbeat.equal(nb::handle(type))) continue;
            put(message);
            message.reset();
            if (++since_backlog_check == kBacklogCheckEvery) {
                since_backlog_check = 0;
                if (nb::cast<std::size_t>(queued_count()) > kBacklogLimit) co_await cli::sleep(0);
            }
        }
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;  // cancellation ends the task with nothing queued
        ending = e.matches(closed_ok) ? normal_close_text(e.value()) : error_text(e);
        if (e.matches(closed)) received_close = e.value().attr("rcvd");
    }
    put(connection_error(ending, received_close));
}

}  // namespace cli::wire_link
