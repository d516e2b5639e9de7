// cli.wire_link, the agent WebSocket client: one connection to the agent service per run, the
// frames sent to it, the receive task feeding the incoming queue, and the thread (session) binding.
//
// Seams: none; the module loads no sibling.
//
// Python sees `AgentWsV3Client` with the attributes `config`, `_ws`, `_recv_task`,
// `_incoming_queue`, `_closed`, `_thread_id_ready` and `_requested_thread_id`; member coroutines
// are C++ coroutines driven by asyncio through the bridge.
#pragma once

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"

namespace cli::wire_link {

namespace nb = nanobind;

class AgentWsV3Client {
public:
    explicit AgentWsV3Client(nb::object config);

    // Attributes visible from Python (see the binding table in module.cpp).
    nb::object config;
    nb::object ws = nb::none();
    nb::object recv_task = nb::none();
    nb::object incoming_queue;
    bool closed = false;
    nb::object thread_id_ready;
    nb::object requested_thread_id;

    // Connection URL (ws_url.cpp).
    nb::str build_ws_url() const;

    // Debug printers (debug_print.cpp).
    void debug_print_raw(nb::handle direction, nb::handle raw) const;
    void debug_print_session_block() const;

    // Thread binding (thread_binding.cpp).
    nb::object thread_id() const;
    bool explicit_thread_id() const;
    void set_thread_id(nb::handle thread_id);
    nb::object apply_metadata(nb::dict payload);
    Task<nb::object> wait_for_thread_id(double timeout_seconds);

    // Connection lifecycle (lifecycle.cpp); all three are serialised by one loop lock.
    Task<void> connect();
    Task<void> reconnect(bool new_thread, nb::object thread_id);
    Task<void> close(bool send_terminate);

    // Senders (senders.cpp). Argument types are checked by the bindings before these run.
    Task<void> send_raw(nb::dict payload);
    Task<void> send_query(nb::str query, nb::object attachments, nb::object scenario, nb::object config_payload,
                          nb::object system_prompt, nb::object language);
    Task<void> send_interrupt();
    Task<void> send_terminate();
    Task<void> send_answer(nb::str message_id, nb::dict answers, nb::str as_type);

    // The receive task's body for the connection open now (recv_loop.cpp).
    Task<void> make_recv_loop() const;

private:
    Task<void> connect_locked();
    Task<void> close_locked(bool send_terminate);
    Task<void> close_connection(bool send_terminate);
    // Forgets the connection at once: the receive task is cancelled and the socket aborted.
    void abandon_connection();
    void rebind_thread(bool new_thread, nb::handle thread_id);
    void remember_sent_token(nb::handle config_payload);
    void remember_token_text(nb::handle token);
    void remember_token_object(nb::handle value);
    void remember_default_tokens(nb::handle value, int depth);

    nb::object lifecycle_lock_;  // asyncio.Lock: never two connections or receive tasks at once
    nb::list sent_tokens_;       // "user_token" values sent in query configurations, for masking

public:
    // Every host-object field, for the garbage collector (cli/common/collected.hpp).
    template <typename Visit>
    void visit_host_fields(Visit&& visit) {
        visit(config), visit(ws), visit(recv_task), visit(incoming_queue), visit(thread_id_ready);
        visit(requested_thread_id), visit(lifecycle_lock_), visit(sent_tokens_);
    }
};

// Refuses, before any attempt, a URL the WebSocket library cannot open, with UnusableAddressError (a
// ValueError, cli/common/service_failure.hpp) whose text carries neither the URL nor the token.
void require_websocket_url(nb::handle url);

// Makes the library's connect `opener` (not yet awaited) refuse a handshake redirect to another
// scheme, host or port, with an error that names the target; a redirect within the origin is
// followed (origin_redirects.cpp).
void refuse_cross_origin_redirects(nb::handle opener);

// The receive task: reads every frame of `ws` into `queue` until the connection ends, then queues
// one "_connection_error". Holds no reference to the client, so a finished task keeps nothing alive.
Task<void> recv_loop(nb::object ws, nb::object queue, nb::object config, nb::object sent_tokens);

// One "[DEBUG][<direction>] <frame>" line with every known token masked; nothing unless
// `config.debug` is true.
void print_frame_debug(nb::handle config, nb::handle sent_tokens, nb::handle direction, nb::handle raw);

}  // namespace cli::wire_link
