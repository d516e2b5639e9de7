// The one path a query takes to the service, in the one-shot run and the interactive run.
#include <utility>

#include "cli/common/errors.hpp"
#include "cli/helm_desk/driver/state.hpp"

namespace cli::helm_desk::driver {

Task<QuerySend> send_through_gate(StatePtr s, nb::object text, nb::object attachments, GateWait wait_at_gate) {
    while (true) {
        // Awaited into a local: as an `if` condition the compiler used here loses the awaited frame.
        const bool may_send = co_await wait_at_gate();
        if (!may_send) co_return QuerySend{QuerySend::Result::kStopped, nullptr, nb::none()};
        // A reconnect meanwhile ended the turn that had not begun: the wait is for this query's turn.
        s->query_complete_event.attr("clear")();
        s->turn_ended_by_connection_error = false;
        s->renderer.attr("reset_turn_state")();
        const std::uint64_t generation_before = s->lost_connection_generation;
        QuerySend outcome;
        bool hit_closed = false;
        // While its frame goes out the line waits no more: a session ending meanwhile does not call
        // it unsent. It waits again when the send fails.
        nb::object waiting = std::exchange(s->unsent_line, nb::none());
        // In flight from here: its echo, should the service replay history first, ends that replay.
        s->border.query_sent();
        try {
            co_await send_query(s, text, attachments);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            hit_closed = hit_a_closed_connection(e);
            if (!hit_closed) {
                outcome = {QuerySend::Result::kFailed, std::current_exception(), nb::borrow(e.value())};
            }
        }
        if (outcome.result != QuerySend::Result::kSent || hit_closed) s->unsent_line = std::move(waiting);
        if (!hit_closed) {
            // Gone out on the connection it was sent on, unless that one was let go meanwhile: then it
            // no longer waits, and shows nothing of the connection now current.
            if (outcome.result == QuerySend::Result::kSent) {
                if (s->lost_connection_generation == generation_before) {
                    s->reconnect_budget.line_sent();
                    s->login_renewal.line_sent();
                } else
                    s->reconnect_budget.line_dropped();
            }
            co_return outcome;
        }
        // Until the receive loop takes the loss up, nothing lets the gate open again.
        if (s->lost_connection_generation == generation_before) s->hold_for_lost_connection();
    }
}

}  // namespace cli::helm_desk::driver
