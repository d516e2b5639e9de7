#include "cli/helm_desk/driver/replay_progress.hpp"

#include "cli/helm_desk/helm_desk.hpp"

namespace cli::helm_desk::driver {

ReplayProgress ReplayProgress::begun(bool query_in_flight) {
    ReplayProgress progress;
    progress.query_in_flight_ = query_in_flight;
    return progress;
}

void ReplayProgress::record(TurnPart part, bool user_visible, bool terminal) {
    if (user_visible) user_visible_seen_ = true;
    if (terminal) terminal_seen_ = true;
    if (!query_in_flight_) return;
    switch (part) {
        case TurnPart::kUsersSide:
            // What came before was history: no reply of the query's so far.
            open_ = Stretch::kUsersTurn;
            reply_end_shown_ = false;
            reply_visible_ = false;
            break;
        case TurnPart::kContent:
            if (open_ == Stretch::kNone) open_ = Stretch::kAgentsOnly;
            if (open_ == Stretch::kAgentsOnly && user_visible) reply_visible_ = true;
            break;
        case TurnPart::kTurnEnd:
            if (open_ == Stretch::kAgentsOnly) reply_end_shown_ = true;
            open_ = Stretch::kNone;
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
    return QueryTurnAfterReplay::kGoesOn;
}

}  // namespace cli::helm_desk::driver
