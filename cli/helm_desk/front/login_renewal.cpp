// The login renewal rule (login_renewal.hpp).
#include "cli/helm_desk/front/login_renewal.hpp"

namespace cli::helm_desk {

Renewal LoginRenewal::asked(AskedBy by) {
    if (by == AskedBy::kStatus) {
        // A status shows the login words had renewed was used, and was refused.
        words_heard_ = false;
        return login_ == RunLogin::kSaved ? Renewal::kRenewSaved : Renewal::kStandIn;
    }
    if (login_ == RunLogin::kGiven || words_heard_) return Renewal::kNone;
    words_heard_ = true;
    return Renewal::kRenewSaved;
}

void LoginRenewal::renewed(bool had) {
    if (had) login_ = RunLogin::kSaved;
}

void LoginRenewal::line_sent() { words_heard_ = false; }

}  // namespace cli::helm_desk
