// The reconnect budget's rule and the words of giving up (reconnect_budget.hpp).
#include "cli/helm_desk/driver/reconnect_budget.hpp"

#include <algorithm>
#include <cmath>

#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/driver/state.hpp"
#include "cli/helm_desk/driver/text.hpp"
#include "cli/helm_desk/front/front.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

ReconnectBudget::ReconnectBudget(long long attempts, double backoff_seconds)
    : attempts_(attempts), backoff_seconds_(backoff_seconds) {}

double ReconnectBudget::backoff_for(long long attempt) const {
    // Doubles each time; ldexp holds for any count of attempts a setting may name.
    return std::ldexp(backoff_seconds_, static_cast<int>(std::clamp(attempt - 1, 0LL, 1023LL)));
}

double ReconnectBudget::longest_backoff() const { return backoff_for(std::max(attempts_, 1LL)); }

void ReconnectBudget::opening() {
    carried_ = false;
    ready_since_.reset();
}

void ReconnectBudget::ready(double now) {
    if (!ready_since_) ready_since_ = now;
}

void ReconnectBudget::held() { ready_since_.reset(); }

void ReconnectBudget::carried() { carried_ = true; }

Verdict ReconnectBudget::lost(double now, const Loss& loss, const std::function<bool()>& renew_login) {
    const bool stayed_ready = ready_since_ && now - *ready_since_ >= longest_backoff();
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
    } else if (loss.login_refused && !renew_login()) {
        verdict.give_up = GiveUp::kLoginRefused;
    } else {
        used_ += 1;
        verdict.attempt = static_cast<int>(used_);
        verdict.backoff_seconds = backoff_for(used_);
    }
    return verdict;
}

namespace {
using wire::MessageType;
// The conversation's content (reconnect_budget.hpp); every other type carries nothing.
constexpr wire::TypeSet kConversationTypes{
    MessageType::kUserMessage,     MessageType::kAgentMessage, MessageType::kToolCompleted,
    MessageType::kStepCompleted,   MessageType::kMcpMessage,   MessageType::kSkillMessage,
    MessageType::kSubagentMessage, MessageType::kAskMessage,   MessageType::kRecommendedQuestions,
    MessageType::kCollectionPlan,  MessageType::kFileMonitor};
// ... of which these are a sign of work while their call is "called" or "running".
constexpr wire::TypeSet kCallTypes{MessageType::kMcpMessage, MessageType::kSkillMessage, MessageType::kSubagentMessage};
}  // namespace

bool carries_the_conversation(wire::MessageType type, nb::handle msg) {
    if (!kConversationTypes.contains(type)) return false;
    if (!kCallTypes.contains(type)) return true;
    const nb::str status = py::str_or(py::get(msg, wire::key::kStatus));
    return !status.equal(py::interned(wire::value::kStatusCalled)) &&
           !status.equal(py::interned(wire::value::kStatusRunning));
}

void report_give_up(DriverState& s, GiveUp why) {
    switch (why) {
        case GiveUp::kHistoryNotReplayed:
            text::print_markup(s.console, nb::str("[red]The thread's history could not be replayed: the connection "
                                                  "kept breaking off during the replay.[/red]"));
            break;
        case GiveUp::kClosedAfterOpening:
            s.renderer.attr("render_invocation_error")(
                "summary"_a = "The service closed each connection right after it opened.",
                "hint"_a =
                    "The address was reached every time: the agent service itself ends the sessions. Check "
                    "the service's state, or retry later.",
                "detail"_a = s.connection_error_detail, "debug"_a = s.debug);
            break;
        case GiveUp::kLoginRefused:
        case GiveUp::kNotReached:
            s.render_error_info(classify_connection_loss(s.connection_error_detail, why == GiveUp::kLoginRefused));
            break;
    }
    s.connection_error_reported = true;
    s.stop_event.attr("set")();
}

}  // namespace cli::helm_desk::driver
