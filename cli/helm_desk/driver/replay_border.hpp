// The replay's border: where a resumed thread's history replay ends, and what each message after it
// is. The service replays the history as ordinary messages; nothing in a message names its turn.
//
// The replay ends at "resume_complete", at a binding that shows a fresh session, or once it has been
// quiet: 0.75 s after its last message, 3.0 s while its last turn is still open (a user's side, or the
// agent's side, with no turn end since), and in any case 60 s after it began. Everything after the
// border is live, with two guards the stream itself decides:
// - the query's echo (its text as the session shows a user's message) is no answer. With the query in
//   flight it also ends the replay: the service has taken the query up, and what follows is its turn;
// - a user's message whose text the replay showed opens a turn of the history (an old turn sent
//   again): that turn is history up to its end marker, and its end ends nothing of the query's.
// A live turn end outside such a turn ends the query's turn.
//
// Not told apart (it is the same stream): the rest of a replayed turn that the service sends after a
// pause longer than the quiet time passes for live, and a replay still coming at its bound passes for
// live from there on; an answer the service sends inside the replay's quiet time, with no echo
// first, is history; and with the query in flight, a replayed user's message of the query's own text
// passes for its echo.
//
// A function of what it was told, nothing else: the kinds are the caller's to tell (receive.cpp), and
// times are the caller's loop times in seconds; it keeps no clock and arms no timer.
//
// Requires: told of every replay beginning and ending, of every connection let go, of the query
// going out, and of each message (replayed or live) in the order they came.
#pragma once
#include <optional>

namespace cli::helm_desk::driver {

// What a message is, as the caller reads it.
enum class MessageKind {
    kQueryEcho,            // a user's message with the query's text
    kReplayedUserMessage,  // a user's message with a text the replay showed
    kUserMessage,          // another user's message
    kAgentSide,            // anything else that shows the user a reply (a question among it)
    kAnsweredQuestion,     // a question with its answer: the user's side
    kNeither,              // progress, a topic title, a turn state that ends nothing
    kTurnEnd,              // a terminal message, or a turn state "idle"
};

// The answer to one message.
struct Reading {
    bool history = false;          // shown as history: no answer, no activity, its questions held
    bool answer = false;           // live, and may be the reply (not the user's side)
    bool ends_replay = false;      // the replay ends here (the query's echo, with the query in flight)
    bool ends_query_turn = false;  // a live turn end: the query's turn is over
};

class ReplayBorder {
public:
    // The quiet times and the bound, in seconds.
    static constexpr double kQuietSeconds = 0.75;
    static constexpr double kOpenTurnQuietSeconds = 3.0;
    static constexpr double kBoundSeconds = 60.0;

    // A binding showed a resumed session at `now`: its history follows. A replay under way starts
    // over, keeping its bound.
    void replay_began(double now);
    // The replay ended at its border ("resume_complete", a fresh binding, its quiet time or bound).
    void replay_ended();
    // The connection is let go (lost, or replaced by a reconnect, "/new", "/resume"): its replay, the
    // turn it was in and the query's turn are over.
    void connection_gone();
    // The query went out: its turn is open.
    void query_sent();

    // One message that came at `now`.
    Reading message(MessageKind kind, double now);

    bool replaying() const { return replaying_; }
    // When the replay ends if nothing more comes: its quiet time after the last message, or its bound.
    std::optional<double> replay_ends_at() const;

private:
    bool replaying_ = false;
    double began_at_ = 0.0;
    double last_at_ = 0.0;
    bool replayed_turn_open_ = false;  // the replay's last turn has no end yet
    bool query_in_flight_ = false;
    bool old_turn_open_ = false;  // after the border: a turn of the history, sent again, until its end
};

}  // namespace cli::helm_desk::driver
