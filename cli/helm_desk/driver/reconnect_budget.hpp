// The reconnect budget: whether the session reconnects after a lost connection or gives up, and
// why. Decided in one place, once per lost connection, from what it was told happened on it.
//
// The rule: a lost connection renews the budget when it carried something (a live message of the
// conversation came, or the user's line or query went out on it) or stayed ready (its gate open)
// for at least the longest back-off; otherwise it counts. While the user's line or query waits to
// go out, only its going out shows the connection served the user: what comes meanwhile carries
// nothing, and the ready stretch counts only up to the moment the line began to wait. A close that
// refused the login renews only by staying ready: a service that refuses every login right after it
// was renewed is given up on, whatever it sent first. A connection that counts when `attempts` have
// been counted since the last renewal ends the session. So a service that closes every connection
// right after it opened (a binding, a whole or cut replay, a status or any other message that
// carries nothing, and a close) is given up on at the (attempts + 1)-th such connection in a row,
// also when it sends the conversation's content while a line waits for its gate; an idle session
// whose connection was up for minutes reconnects. Not bounded: a service that keeps each connection
// ready past the longest back-off and then closes it, or that takes the user's line (or, with none
// waiting, sends the conversation's content) on each connection and closes it, is reconnected to for
// as long as the session lasts ("/exit" and Ctrl+D end it).
//
// The n-th reconnect in a row waits `backoff_seconds` * 2^(n - 1); the longest is that of the last
// attempt. The attempts and the back-off are the agent link's own settings (its config record holds
// their defaults), which no user sets.
//
// What carries is the caller's to tell (the driver's message rules, rules.hpp): the user's side
// going out, or a live message of the conversation's content.
//
// The words of giving up follow what happened on the connections that used the budget up: each
// replay cut part-way, the history could not be replayed; otherwise the service closed each
// connection right after it opened (the address was reached). A close that refused the login gives
// the login's words. A reconnect whose handshake failed ends the session at once, in that
// handshake's words (the caller's to tell): the login's when the service refused it, else those of
// an endpoint not reached.
//
// A function of what it was told, nothing else: it keeps no clock (times are the caller's loop
// times, in seconds) and renews no login itself. After a close that refused the login it answers
// "renew the login first" when it would reconnect, and decides once told whether a new login was
// had (`login_renewed`): no login is renewed for a reconnect not made.
//
// Requires: told of every connection as it is opened (`opening`), of the gate opening on it (`ready`)
// and closing again (`held`), of what it carried, and of the user's line waiting and going out, all
// in the order they happened; `attempts` >= 0 and a back-off above 0 (with a back-off of 0 any
// connection that was ready at all would renew). Default-constructed it allows no reconnect, until
// start-up sets it from the agent link's settings. A bound that ends a replay which never ends does
// so through the gate (`ready`, as any replay's end) or ends the session itself: it does not touch
// the count.
#pragma once
#include <optional>

namespace cli::helm_desk::driver {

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

// The answer to a lost connection: reconnect (the attempt's number and its back-off), renew the
// login first (then `login_renewed` answers), or give up.
struct Verdict {
    std::optional<GiveUp> give_up;
    bool renew_login_first = false;
    int attempt = 0;
    double backoff_seconds = 0.0;
};

class ReconnectBudget {
public:
    ReconnectBudget() = default;
    ReconnectBudget(long long attempts, double backoff_seconds);

    // The back-off before the `attempt`-th reconnect in a row (1-based; below 1, the first).
    double backoff_for(long long attempt) const;
    // The longest back-off: that of the last attempt the budget allows.
    double longest_backoff() const;
    long long attempts() const { return attempts_; }

    // A connection is about to be opened (a reconnect, "/new", "/resume"): what the previous one
    // did is forgotten. A line still waiting goes on waiting.
    void opening();
    // The gate opened on the current connection at `now` (later calls keep the first).
    void ready(double now);
    // The gate closed again (a replay started over): the ready stretch ends.
    void held();
    // A live message of the conversation came on the current connection (nothing while a line waits).
    void carried();
    // The user's line or query waits to go out since `now` (later calls keep the first).
    void line_waits(double now);
    // The waiting line went out on the current connection: that connection carried it.
    void line_sent();
    // The waiting line no longer waits, and the current connection did not carry it: it was dropped,
    // or it went out on a connection since let go.
    void line_dropped();
    // The current connection is lost at `now`: renew or count, then reconnect, renew the login
    // first, or give up.
    Verdict lost(double now, const Loss& loss);
    // After `lost` answered "renew the login first": whether a new login was had.
    Verdict login_renewed(bool renewed);

private:
    Verdict reconnect();

    long long attempts_ = 0;
    double backoff_seconds_ = 0.0;
    long long used_ = 0;  // reconnects counted since the last renewal
    // Every connection counted since the last renewal was lost during its replay.
    bool all_counted_lost_replaying_ = true;
    // The user's line waits to go out, since then.
    std::optional<double> line_waiting_since_;
    // The current connection.
    bool carried_ = false;
    std::optional<double> ready_since_;
};

}  // namespace cli::helm_desk::driver
