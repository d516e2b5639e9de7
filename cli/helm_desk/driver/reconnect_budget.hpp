// The reconnect budget: whether the session reconnects after a lost connection or gives up, and
// with which words. Decided in one place, once per lost connection, from what happened on it.
//
// The rule: a lost connection renews the budget when it carried something (a live message of the
// conversation came, or a line or query went out on it) or stayed ready (its gate open) for at least
// the longest back-off; otherwise it counts. A close that refused the login renews only by staying
// ready: a service that refuses every login right after it was renewed is given up on, whatever it
// sent first. A connection that counts when `attempts` have been counted since the last renewal ends
// the session. So a service that closes every connection right after it opened (a binding, a whole
// or cut replay, a status or any other message that carries nothing, and a close) is given up on at
// the (attempts + 1)-th such connection in a row, while an idle session whose connection was up for
// minutes reconnects. Not bounded: a service that keeps each connection ready past the longest
// back-off and then closes it, or that sends the conversation's content (a reply, a question) on each
// connection and closes it, is reconnected to for as long as the session lasts ("/exit" and Ctrl+D
// end it).
//
// The n-th reconnect in a row waits `backoff_seconds` * 2^(n - 1) (the longest: that of the last
// attempt, 6.0 s with the defaults 3 and 1.5 s).
//
// What carries: the user's side going out, or a live message of the conversation's content
// (`carries_the_conversation`): a user's message, the agent's reply, the result of a tool, step,
// call, skill or sub-agent, a question, a plan, suggested questions, a file. A service can send
// anything else on every connection it then closes, so nothing else carries: the connection
// setting itself up (a binding, "config", a title, a replay's end), the state of a turn (a
// "turn_state", a heartbeat, a turn's end with no reply of its own, a sign of work: thinking,
// commentary, a step or tool started or under way, a call still "called" or "running"), the
// service's word of its own failure ("error_update"), and what the program cannot read as the
// agent's (a type it does not know, or none; a frame that is not JSON). So a long turn that shows
// only signs of work, on connections each lost within the longest back-off, counts; one that shows
// a result renews.
//
// The words of giving up follow what happened on the connections that used the budget up: each
// replay cut part-way, the history could not be replayed; otherwise the service closed each
// connection right after it opened (the address was reached). A close that refused the login gives
// the login's words. A reconnect whose handshake failed ends the session at once, in that
// handshake's words: the login's when the service refused it, else those of an endpoint not reached
// (even after a close that refused the previous login, which was renewed).
//
// Requires: told of every connection as it is opened (`opening`), of the gate opening on it (`ready`)
// and closing again (`held`), and of what it carried, all on the loop's thread; `attempts` >= 0 and
// a back-off above 0 (the agent link's own settings, which no user sets: with a back-off of 0 any
// connection that was ready at all would renew). A bound that ends a
// replay which never ends does so through the gate (`ready`, as any replay's end) or ends the session
// itself: it does not touch the count.
#pragma once
#include <functional>
#include <optional>

#include <nanobind/nanobind.h>

#include "cli/common/wire_vocabulary.hpp"

namespace cli::helm_desk::driver {
namespace nb = nanobind;

struct DriverState;

// Why the session gave up on its connection.
enum class GiveUp {
    kNotReached,          // the reconnect's handshake failed: the endpoint was not reached
    kLoginRefused,        // the close refused the login, and no new login could be had (or it kept
                          // refusing), or the reconnect's handshake refused it
    kHistoryNotReplayed,  // every connection that used the budget up was lost during its replay
    kClosedAfterOpening,  // the connections were made, and the service closed each right after it opened
};

// What happened as the connection was lost.
struct Loss {
    bool during_replay = false;  // its history replay was under way
    bool login_refused = false;  // its close refused the login
};

// The answer to a lost connection: reconnect (the attempt's number and its back-off), or give up.
struct Verdict {
    std::optional<GiveUp> give_up;
    int attempt = 0;
    double backoff_seconds = 0.0;
};

class ReconnectBudget {
public:
    ReconnectBudget() = default;
    ReconnectBudget(long long attempts, double backoff_seconds);

    // The back-off before the `attempt`-th reconnect in a row (1-based).
    double backoff_for(long long attempt) const;
    // The longest back-off: that of the last attempt the budget allows.
    double longest_backoff() const;
    long long attempts() const { return attempts_; }

    // A connection is about to be opened (a reconnect, "/new", "/resume"): what the previous one
    // did is forgotten.
    void opening();
    // The gate opened on the current connection at loop time `now` (later calls keep the first).
    void ready(double now);
    // The gate closed again (a replay started over): the ready stretch ends.
    void held();
    // The current connection carried something: a live message, or a line or query went out on it.
    void carried();
    // The current connection is lost at loop time `now`: renew or count, then reconnect or give up.
    // After a close that refused the login, `renew_login` is asked for a new login (true when one
    // was had) only when the budget would reconnect: no login is renewed for a reconnect not made.
    Verdict lost(double now, const Loss& loss, const std::function<bool()>& renew_login);

private:
    long long attempts_ = 3;
    double backoff_seconds_ = 1.5;
    long long used_ = 0;  // reconnects counted since the last renewal
    // Every connection counted since the last renewal was lost during its replay.
    bool all_counted_lost_replaying_ = true;
    // The current connection.
    bool carried_ = false;
    std::optional<double> ready_since_;
};

// A live message `msg` whose type (its other spellings folded) is `type` carries the conversation.
bool carries_the_conversation(wire::MessageType type, nb::handle msg);

// Shows the words of giving up and stops the session.
void report_give_up(DriverState& s, GiveUp why);

}  // namespace cli::helm_desk::driver
