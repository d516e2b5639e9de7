// The replay's border (replay_border.hpp).
#include "cli/helm_desk/driver/replay_border.hpp"

#include <algorithm>

namespace cli::helm_desk::driver {

// Only a first start sets began_at_, so a restart keeps the bound: begun at 10 and begun again at
// 40, the replay still ends by 70. The turn flags start over with it.
void ReplayBorder::replay_began(double now) {
    if (!replaying_) began_at_ = now;
    replaying_ = true;
    last_at_ = now;
    replayed_turn_open_ = false;
    old_turn_open_ = false;
}

void ReplayBorder::replay_ended() { replaying_ = false; }

// Resetting the whole value also drops query_in_flight_, so a later turn end no longer ends a
// query's turn.
void ReplayBorder::connection_gone() { *this = ReplayBorder(); }

void ReplayBorder::query_sent() { query_in_flight_ = true; }

std::optional<double> ReplayBorder::replay_ends_at() const {
    if (!replaying_) return std::nullopt;
    // With an open turn, a start at 0.0 and the last message at 5.0, this gives min(8.0, 60.0) =
    // 8.0.
    const double quiet = replayed_turn_open_ ? kOpenTurnQuietSeconds : kQuietSeconds;
    return std::min(last_at_ + quiet, began_at_ + kBoundSeconds);
}

Reading ReplayBorder::message(MessageKind kind, double now) {
    if (replaying_) {
        if (kind == MessageKind::kQueryEcho && query_in_flight_) {
            replaying_ = false;
            return {.history = false, .answer = false, .ends_replay = true, .ends_query_turn = false};
        }
        last_at_ = now;
        if (kind == MessageKind::kTurnEnd)
            replayed_turn_open_ = false;
        else if (kind != MessageKind::kNeither)
            replayed_turn_open_ = true;
        return {.history = true};
    }
    if (kind == MessageKind::kQueryEcho) {
        old_turn_open_ = false;
        return {};
    }
    // The turn end that closes an old turn is history too, so it leaves query_in_flight_ as it
    // was.
    if (kind == MessageKind::kReplayedUserMessage) old_turn_open_ = true;
    if (old_turn_open_) {
        if (kind == MessageKind::kTurnEnd) old_turn_open_ = false;
        return {.history = true};
    }
    if (kind == MessageKind::kTurnEnd) {
        query_in_flight_ = false;
        return {.ends_query_turn = true};
    }
    const bool users_side = kind == MessageKind::kUserMessage || kind == MessageKind::kAnsweredQuestion;
    return {.answer = !users_side};
}

}  // namespace cli::helm_desk::driver
