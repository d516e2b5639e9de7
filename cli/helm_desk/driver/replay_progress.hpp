// What one history replay has shown so far: the quiet time it has earned, and, when a query's turn
// was open as it began, what the replay means for that turn once it has gone quiet (the rules are
// in replay.cpp). One value per replay: a replay starts from a fresh one, and the replay's end and
// every reconnect drop it, so nothing one replay saw leaks into the next.
#pragma once
#include <optional>

namespace cli::helm_desk::driver {

// A historical message's part in a replayed turn.
enum class TurnPart {
    kUsersSide,  // the user's message, or the user's answer to a question: a replayed turn opens
    kContent,    // anything else the agent shows
    kTurnEnd,    // a terminal message, or a turn state "idle"
    kNeither,    // a topic title, a turn state that ends nothing
};

// What a replay that went quiet, with no "resume_complete", leaves the query's turn.
enum class QueryTurnAfterReplay {
    kGoesOn,       // the reply is yet to come, or under way: the turn ends at its own end
    kEnded,        // the reply and its end were replayed: the turn is over
    kBoundedWait,  // the replay went quiet inside a replayed turn with no end of its own
    kQuietWait,    // the replay went quiet right after a replayed turn's end: the reply is yet to
                   // come, or was taken for the rest of that turn (whose own end it brought)
};

class ReplayProgress {
public:
    ReplayProgress() = default;
    // A fresh replay; `query_in_flight` when a query's turn was open as it began.
    static ReplayProgress begun(bool query_in_flight);

    // One historical message: its part in a turn, whether it shows the user a reply, whether its
    // type is terminal, whether it asks the user a question not yet answered, and for a user's side
    // whether it is the query's own text (`is_query`: the turn it opens is the query's).
    void record(TurnPart part, bool user_visible, bool terminal, bool asks, bool is_query = false);
    // How long the replay must be quiet before the line is let out: short, unless the replay has
    // shown a reply and no terminal message yet.
    double quiet_seconds() const;
    // Once the replay has gone quiet: what becomes of the turn of the query in flight.
    QueryTurnAfterReplay query_turn_after_quiet() const;
    // The replayed stretches taken for the query's reply showed a reply.
    bool reply_visible() const { return reply_visible_; }
    // The replayed turn whose end came last (what kQuietWait leaves shown), or the one still open
    // (kBoundedWait), showed a reply and opened with the query's own text: that reply is the
    // query's. A reply under another text's turn is the history's alone.
    bool ended_turn_answered() const { return ended_turn_visible_ && ended_turn_tied_; }
    bool open_turn_answered() const { return open_ == Stretch::kUsersTurn && users_turn_visible_ && users_turn_tied_; }
    // The replay stopped inside a turn opened by a user's side: whether its text was the query's.
    bool users_turn_open() const { return open_ == Stretch::kUsersTurn; }
    bool users_turn_tied() const { return users_turn_tied_; }
    // The replay stopped in content of the agent's side with no user's side before it since the last
    // turn end (or its start).
    bool agents_turn_open() const { return open_ == Stretch::kAgentsOnly; }
    // With a query in flight, the replay's last content asks the user a question that nothing after
    // it answered or closed: the service may be waiting for that answer before anything else.
    bool question_open() const { return query_in_flight_ && question_open_; }

    // Loop time at which the quiet timer was armed (by a historical message, a binding or an opened
    // connection); a timer that finds another value here was overtaken and does nothing.
    std::optional<double> quiet_since;
    // Loop time at which the replay began (its first binding on this connection): the replay ends
    // by its bound (kReplayBoundSeconds, state.hpp) however steadily the history keeps coming.
    std::optional<double> started_at;

private:
    // The replay's stretch since the last turn end (or its start).
    enum class Stretch {
        kNone,        // nothing yet
        kUsersTurn,   // a user's side came: a replayed turn
        kAgentsOnly,  // only the agent's side: the query's reply, unless a user's side follows
    };

    bool query_in_flight_ = false;
    bool user_visible_seen_ = false;
    bool terminal_seen_ = false;
    Stretch open_ = Stretch::kNone;
    // An agent-only stretch was closed by a turn end, and no user's side has come since.
    bool reply_end_shown_ = false;
    // The agent-only stretches since the last user's side showed a reply.
    bool reply_visible_ = false;
    // The last turn end closed a replayed turn (a user's side first), and nothing came after it.
    bool users_turn_ended_ = false;
    // The replayed turn open now (or the one that ended last) showed a reply.
    bool users_turn_visible_ = false;
    bool ended_turn_visible_ = false;
    // The replayed turn open now (or the one that ended last) opened with the query's own text.
    bool users_turn_tied_ = false;
    bool ended_turn_tied_ = false;
    bool question_open_ = false;
};

}  // namespace cli::helm_desk::driver
