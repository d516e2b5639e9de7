/*
 * Builds the Python module wire_link. It registers the record types and the service error first,
 * then exposes AgentWsV3Client with its state fields, properties and methods. Every argument check
 * happens here through require_kind before the C++ method is reached, so the C++ side receives the
 * types it declares. Coroutine methods are wrapped by def_coroutine, and all but the receive loop
 * tie the client's lifetime to the awaitable they return.
 */
#include <nanobind/nanobind.h>

#include "cli/common/arg_checks.hpp"
#include "cli/common/collected.hpp"
#include "cli/common/module_entry.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/wire_link/client.hpp"
#include "cli/wire_link/records.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using cli::arg_checks::Kind;
using cli::arg_checks::require_kind;
using cli::wire_link::AgentWsV3Client;

CLI_MODULE(wire_link, m) {
    m.doc() = "Agent websocket client for the agent_ws_v3 message contract.";
    cli::wire_link::bind_records(m);
    cli::service_failure::define_error(m);

    // dynamic_attr lets Python code set attributes the class does not declare, and
    // is_weak_referenceable lets the client be held by weak reference.
    nb::class_<AgentWsV3Client> client(m, "AgentWsV3Client", nb::dynamic_attr(), nb::is_weak_referenceable(),
                                       cli::collected<AgentWsV3Client>(),
                                       "Client wrapper for the agent websocket message contract.");
    // The underscore attributes are the very state connect_locked and close_locked decide on.
    // Assigning _ws a value other than None makes connect return at once without opening anything,
    // and a true _closed makes close do nothing.
    client
        .def(nb::init<nb::object>(), "A client for the connection that `config` (WireLinkConfig) describes.",
             "config"_a)
        .def_rw("config", &AgentWsV3Client::config)
        .def_rw("_ws", &AgentWsV3Client::ws)
        .def_rw("_recv_task", &AgentWsV3Client::recv_task)
        .def_rw("_incoming_queue", &AgentWsV3Client::incoming_queue)
        .def_rw("_closed", &AgentWsV3Client::closed)
        .def_rw("_thread_id_ready", &AgentWsV3Client::thread_id_ready)
        .def_rw("_requested_thread_id", &AgentWsV3Client::requested_thread_id)
        .def("_build_ws_url", &AgentWsV3Client::build_ws_url,
             "The agent address with the user, token, thread and language query parameters.")
        .def("_debug_print_raw", &AgentWsV3Client::debug_print_raw,
             "Prints one raw frame on standard error when debug output is on, tokens masked.", "direction"_a, "raw"_a)
        .def("_debug_print_session_block", &AgentWsV3Client::debug_print_session_block,
             "Prints the session's binding on standard error when debug output is on.")
        .def_prop_ro("thread_id", &AgentWsV3Client::thread_id,
                     "The thread the server bound the session to, or None before the binding.")
        .def_prop_ro(
            "requested_thread_id", [](const AgentWsV3Client& c) { return c.requested_thread_id; },
            "The thread id the client asked the server for, or None.")
        .def_prop_ro("explicit_thread_id", &AgentWsV3Client::explicit_thread_id,
                     "True when the thread id was given by the user rather than made up.")
        .def_prop_ro(
            "incoming_queue", [](const AgentWsV3Client& c) { return c.incoming_queue; },
            "The asyncio.Queue of parsed agent messages.")
        .def(
            "set_thread_id",
            [](AgentWsV3Client& c, nb::object thread_id) {
                // None is refused here, unlike in reconnect, where a None thread_id means no
                // explicit thread. Across these bindings the third argument is true exactly for
                // the parameters that default to None.
                require_kind(thread_id, Kind::Str, false, "set_thread_id", "thread_id");
                c.set_thread_id(thread_id);
            },
            "Sets the thread the next connection asks for.", "thread_id"_a)
        .def("apply_metadata", &AgentWsV3Client::apply_metadata,
             "Takes the session binding from a \"metadata\" message.", "payload"_a);
    // keep_alive<0, 1> keeps the client (argument 1) alive as long as the returned awaitable (0)
    // exists, so a pending operation never outlives the object whose fields it uses.
    cli::def_coroutine(client, "wait_for_thread_id", &AgentWsV3Client::wait_for_thread_id,
                       "Waits until the server binds the session; returns its thread id.", "timeout_seconds"_a = 10.0,
                       nb::keep_alive<0, 1>());
    cli::def_coroutine(client, "connect", &AgentWsV3Client::connect,
                       "Opens the websocket, with the configured retries, and starts receiving.",
                       nb::keep_alive<0, 1>());
    // With new_thread false and thread_id None, rebind_thread returns without touching the
    // configuration, so the current thread id is kept. A given thread_id wins over new_thread and
    // is marked explicit.
    cli::def_coroutine(
        client, "reconnect",
        [](AgentWsV3Client& c, bool new_thread, nb::object thread_id) {
            require_kind(thread_id, Kind::Str, true, "reconnect", "thread_id");
            return c.reconnect(new_thread, thread_id);
        },
        "Closes the connection and opens a new one, for a new thread or `thread_id`.", nb::kw_only(),
        "new_thread"_a = false, "thread_id"_a = nb::none(), nb::keep_alive<0, 1>());
    // With the default, close first tries a terminate frame; an ordinary failure sending it does
    // not stop the close.
    cli::def_coroutine(client, "close", &AgentWsV3Client::close,
                       "Closes the connection, after a terminate frame unless told otherwise.", nb::kw_only(),
                       "send_terminate"_a = true, nb::keep_alive<0, 1>());
    cli::def_coroutine(
        client, "send_raw",
        [](AgentWsV3Client& c, nb::object payload) {
            require_kind(payload, Kind::Dict, false, "send_raw", "payload");
            return c.send_raw(nb::borrow<nb::dict>(payload));
        },
        "Sends `payload` as one JSON text frame.", "payload"_a, nb::keep_alive<0, 1>());
    // Only query is positional. For send_query("hi"), attachments arrives as None and goes out as
    // an empty list, while scenario, config, system_prompt and language are left out of the frame.
    cli::def_coroutine(
        client, "send_query",
        [](AgentWsV3Client& c, nb::object query, nb::object attachments, nb::object scenario, nb::object config,
           nb::object system_prompt, nb::object language) {
            require_kind(query, Kind::Str, false, "send_query", "query");
            require_kind(attachments, Kind::List, true, "send_query", "attachments");
            require_kind(scenario, Kind::Str, true, "send_query", "scenario");
            require_kind(config, Kind::Dict, true, "send_query", "config");
            require_kind(system_prompt, Kind::Str, true, "send_query", "system_prompt");
            require_kind(language, Kind::Str, true, "send_query", "language");
            return c.send_query(nb::borrow<nb::str>(query), attachments, scenario, config, system_prompt, language);
        },
        "Sends a query frame with its attachments and settings.", "query"_a, nb::kw_only(),
        "attachments"_a = nb::none(), "scenario"_a = nb::none(), "config"_a = nb::none(),
        "system_prompt"_a = nb::none(), "language"_a = nb::none(), nb::keep_alive<0, 1>());
    cli::def_coroutine(client, "send_interrupt", &AgentWsV3Client::send_interrupt,
                       "Sends an interrupt frame for the turn in flight.", nb::keep_alive<0, 1>());
    cli::def_coroutine(client, "send_terminate", &AgentWsV3Client::send_terminate, "Sends a terminate frame.",
                       nb::keep_alive<0, 1>());
    // as_type becomes the frame's type field, so the same answers can be sent under a type other
    // than the default ask message.
    cli::def_coroutine(
        client, "send_answer",
        [](AgentWsV3Client& c, nb::object message_id, nb::object answers, nb::object as_type) {
            require_kind(message_id, Kind::Str, false, "send_answer", "message_id");
            require_kind(answers, Kind::Dict, false, "send_answer", "answers");
            require_kind(as_type, Kind::Str, false, "send_answer", "as_type");
            return c.send_answer(nb::borrow<nb::str>(message_id), nb::borrow<nb::dict>(answers),
                                 nb::borrow<nb::str>(as_type));
        },
        "Sends the answers to the agent's questions.", nb::kw_only(), "message_id"_a, "answers"_a,
        "as_type"_a = cli::wire::type::kAskMessage, nb::keep_alive<0, 1>());
    // The receive task's coroutine holds the connection, queue and configuration, not the client.
    cli::def_coroutine(client, "_recv_loop", &AgentWsV3Client::make_recv_loop,
                       "Receives frames into the incoming queue until the connection ends.");
}
