#include "cli/helm_desk/driver/replay_progress.hpp"

#include "cli/helm_desk/helm_desk.hpp"

namespace cli::helm_desk::driver {

ReplayProgress ReplayProgress::begun(bool query_in_flight) {
    ReplayProgress progress;
    progress.query_in_flight_ = query_in_flight;
    return progress;
}

void ReplayProgress::record(TurnPart part, bool user_visible, bool terminal, bool asks, bool is_query) {
    if (user_visible) user_visible_seen_ = true;
    if (terminal) terminal_seen_ = true;
    // The turns are followed with no query in flight too: a replay that ends by its bound leaves the
    // turn it stopped in to the query that goes out after it (DriverState::overrun_turn).
    switch (part) {
        case TurnPart::kUsersSide:
            // What came before was history: no reply of the query's so far.
            open_ = Stretch::kUsersTurn;
            reply_end_shown_ = false;
            reply_visible_ = false;
            users_turn_ended_ = false;
            users_turn_visible_ = false;
            users_turn_tied_ = is_query;
            question_open_ = false;
            break;
        case TurnPart::kContent:
            if (open_ == Stretch::kNone) {
                open_ = Stretch::kAgentsOnly;
                users_turn_ended_ = false;
            }
            if (open_ == Stretch::kAgentsOnly && user_visible) reply_visible_ = true;
            if (open_ == Stretch::kUsersTurn && user_visible) users_turn_visible_ = true;
            question_open_ = asks;
            break;
        case TurnPart::kTurnEnd:
            if (open_ == Stretch::kAgentsOnly) reply_end_shown_ = true;
            if (open_ == Stretch::kUsersTurn) {
                users_turn_ended_ = true;
                ended_turn_visible_ = users_turn_visible_;
                ended_turn_tied_ = users_turn_tied_;
            }
            open_ = Stretch::kNone;
            question_open_ = false;
            break;
        case TurnPart::kNeither: break;
    }
}

double ReplayProgress::quiet_seconds() const {
    return (terminal_seen_ || !user_visible_seen_) ? kPromptShellReplayIdleSeconds : kPromptShellReplayHardIdleSeconds;
}

QueryTurnAfterReplay ReplayProgress::query_turn_after_quiet() const {
    if (!query_in_flight_) return QueryTurnAfterReplay::kGoesOn;
    if (reply_end_shown_) return QueryTurnAfterReplay::kEnded;
    if (open_ == Stretch::kUsersTurn) return QueryTurnAfterReplay::kBoundedWait;
    if (users_turn_ended_) return QueryTurnAfterReplay::kQuietWait;
    return QueryTurnAfterReplay::kGoesOn;
}

}  // namespace cli::helm_desk::driver
