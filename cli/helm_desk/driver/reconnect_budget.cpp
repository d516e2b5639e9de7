// The reconnect budget's rule (reconnect_budget.hpp).
#include "cli/helm_desk/driver/reconnect_budget.hpp"

#include <algorithm>
#include <cmath>

namespace cli::helm_desk::driver {

ReconnectBudget::ReconnectBudget(long long attempts, double backoff_seconds)
    : attempts_(attempts), backoff_seconds_(backoff_seconds) {}

double ReconnectBudget::backoff_for(long long attempt) const {
    // Doubles each time; ldexp holds for any count of attempts a setting may name.
    return std::ldexp(backoff_seconds_, static_cast<int>(std::clamp(attempt - 1, 0LL, 1023LL)));
}

// With no attempt at all, backoff_for gives the first back-off.
double ReconnectBudget::longest_backoff() const { return backoff_for(attempts_); }

void ReconnectBudget::opening() {
    carried_ = false;
    ready_since_.reset();
}

void ReconnectBudget::ready(double now) {
    if (!ready_since_) ready_since_ = now;
}

void ReconnectBudget::held() { ready_since_.reset(); }

void ReconnectBudget::carried() {
    if (!line_waiting_since_) carried_ = true;
}

void ReconnectBudget::line_waits(double now) {
    if (!line_waiting_since_) line_waiting_since_ = now;
}

void ReconnectBudget::line_sent() {
    line_waiting_since_.reset();
    carried_ = true;
}

void ReconnectBudget::line_dropped() { line_waiting_since_.reset(); }

Verdict ReconnectBudget::lost(double now, const Loss& loss) {
    // While a line waits, the connection served the user only for as long as it was ready before.
    const double ready_until = line_waiting_since_ ? std::min(now, *line_waiting_since_) : now;
    const bool stayed_ready = ready_since_ && ready_until - *ready_since_ >= longest_backoff();
    // A login refused on a connection that was up only briefly is refused, not expired (the login
    // it used may have just been renewed): what that connection carried does not renew.
    if ((carried_ && !loss.login_refused) || stayed_ready) {
        used_ = 0;
        all_counted_lost_replaying_ = true;
    }
    carried_ = false;
    ready_since_.reset();
    all_counted_lost_replaying_ = all_counted_lost_replaying_ && loss.during_replay;

    Verdict verdict;
    if (used_ >= attempts_) {
        if (loss.login_refused)
            verdict.give_up = GiveUp::kLoginRefused;
        else if (all_counted_lost_replaying_)
            verdict.give_up = GiveUp::kHistoryNotReplayed;
        else
            verdict.give_up = GiveUp::kClosedAfterOpening;
        return verdict;
    }
    if (loss.login_refused) {
        verdict.renew_login_first = true;
        return verdict;
    }
    return reconnect();
}

Verdict ReconnectBudget::login_renewed(bool renewed) {
    if (renewed) return reconnect();
    Verdict verdict;
    verdict.give_up = GiveUp::kLoginRefused;
    return verdict;
}

Verdict ReconnectBudget::reconnect() {
    used_ += 1;
    Verdict verdict;
    verdict.attempt = static_cast<int>(used_);
    verdict.backoff_seconds = backoff_for(used_);
    return verdict;
}

}  // namespace cli::helm_desk::driver
