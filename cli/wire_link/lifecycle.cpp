// Opening, reopening and closing the one connection. One asyncio lock serialises the three
// operations, so overlapping calls (a "/new" typed while the receive loop reconnects) never leave
// a second connection or receive task feeding the incoming queue.
#include "cli/wire_link/client.hpp"

#include <algorithm>
#include <exception>

#include "cli/common/errors.hpp"
#include "cli/common/loop_lock.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"

namespace cli::wire_link {

namespace {

// Large generated-file messages must fit; the library's 1 MiB default would drop them and loop
// on reconnects.
constexpr long long kMaxFrameBytes = 64LL * 1024 * 1024;

nb::object open_connection(const nb::str& url) {
    // Keep-alive pings off; the library's own opening time-out off, so the caller's per-attempt
    // limit is the one that applies.
    nb::object opener = py::import("websockets.asyncio.client")
                            .attr("connect")(url, nb::arg("ping_interval") = nb::none(),
                                             nb::arg("open_timeout") = nb::none(),
                                             nb::arg("max_size") = kMaxFrameBytes);
    refuse_cross_origin_redirects(opener);
    return opener;
}

nb::object as_int(nb::handle v) { return py::import("builtins").attr("int")(v); }
nb::object as_float(nb::handle v) { return py::import("builtins").attr("float")(v); }

}  // namespace

Task<void> AgentWsV3Client::connect() {
    co_await py_await(lifecycle_lock_.attr("acquire")());
    LoopLockHold hold(lifecycle_lock_);
    co_await connect_locked();
}

Task<void> AgentWsV3Client::reconnect(bool new_thread, nb::object thread_id) {
    co_await py_await(lifecycle_lock_.attr("acquire")());
    LoopLockHold hold(lifecycle_lock_);
    co_await close_locked(false);
    rebind_thread(new_thread, thread_id);
    co_await connect_locked();
}

Task<void> AgentWsV3Client::close(bool send_terminate) {
    co_await py_await(lifecycle_lock_.attr("acquire")());
    LoopLockHold hold(lifecycle_lock_);
    co_await close_locked(send_terminate);
}

Task<void> AgentWsV3Client::connect_locked() {
    if (!ws.is_none()) co_return;
    closed = false;
    nb::str url = build_ws_url();
    require_websocket_url(url);
    placeholder_address::require_configured(url, placeholder_address::Service::Agent);

    long long attempts = nb::cast<long long>(as_int(config.attr("reconnect_attempts")));
    double backoff = nb::cast<double>(as_float(config.attr("reconnect_backoff_seconds")));
    nb::object limit = config.attr("connect_timeout_seconds");
    if (!limit.is_none()) limit = as_float(limit);
    nb::handle asyncio = py::import("asyncio");

    std::exception_ptr last_error;
    for (long long attempt = 1; attempt <= std::max(1LL, attempts); ++attempt) {
        nb::object opened;
        try {
            opened = co_await py_await(asyncio.attr("wait_for")(open_connection(url), limit));
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            last_error = std::current_exception();
        }
        if (opened.is_valid()) {
            ws = opened;
            recv_task = asyncio.attr("get_running_loop")().attr("create_task")(
                to_coroutine(make_recv_loop(), "AgentWsV3Client._recv_loop"));
            debug_print_session_block();
            co_return;
        }
        if (attempt >= attempts) break;
        co_await sleep(backoff * static_cast<double>(attempt));
    }
    std::rethrow_exception(last_error);
}

Task<void> AgentWsV3Client::close_locked(bool send_terminate) {
    if (closed) co_return;
    closed = true;
    std::exception_ptr cut_short;
    try {
        co_await close_connection(send_terminate);
    } catch (...) {
        cut_short = std::current_exception();
    }
    if (!cut_short) co_return;
    // A close ended by a cancellation or a failing library close must not leave the client marked
    // closed with the old connection still recorded: every later close and connect would do nothing.
    abandon_connection();
    std::rethrow_exception(cut_short);
}

Task<void> AgentWsV3Client::close_connection(bool send_terminate) {
    if (send_terminate && !ws.is_none()) {
        try {
            co_await this->send_terminate();
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;  // a failed terminate frame is no reason not to close
        }
    }
    if (!recv_task.is_none() && !py::truthy(recv_task.attr("done")())) {
        recv_task.attr("cancel")();
        // Waiting through asyncio.wait leaves the task's own cancellation out of our result while
        // a cancellation of the caller still passes.
        co_await py_await(py::import("asyncio").attr("wait")(nb::make_tuple(recv_task)));
    }
    if (ws.is_none()) co_return;
    nb::object connection = ws;
    co_await py_await(connection.attr("close")());
    ws = nb::none();
}

void AgentWsV3Client::abandon_connection() {
    nb::object connection = ws;
    ws = nb::none();
    try {
        // The receive task goes first, so the aborted socket never reaches it as a lost connection.
        if (!recv_task.is_none() && !py::truthy(recv_task.attr("done")())) recv_task.attr("cancel")();
        nb::object transport = nb::getattr(connection, "transport", nb::none());
        if (!transport.is_none()) transport.attr("abort")();
    } catch (nb::python_error& e) {
        // An ordinary error here is dropped: the one that cut the close short is what the caller sees.
        if (!is_ordinary(e)) throw;
    }
}

void AgentWsV3Client::rebind_thread(bool new_thread, nb::handle thread_id) {
    nb::object chosen;
    bool explicit_choice = false;
    if (!thread_id.is_none()) {
        chosen = nb::borrow(thread_id);
        explicit_choice = true;
    } else if (new_thread) {
        chosen = py::str(py::import("uuid").attr("uuid4")());
    } else {
        return;
    }
    config.attr("thread_id") = chosen;
    config.attr("explicit_thread_id") = nb::bool_(explicit_choice);
    requested_thread_id = chosen;
    thread_id_ready.attr("set")();
}

}  // namespace cli::wire_link
