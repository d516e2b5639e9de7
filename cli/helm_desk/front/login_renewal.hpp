// Whether a refused or questioned login is renewed, and which: a run renews only the login it runs
// on. One rule for every place that renews (the start-up's lookups and connect, the reconnect after
// a lost connection, the attachment upload); each asks it and carries out the answer.
//
// The run's login is the saved one when its token is the saved login's (read from the credentials
// file, or given and equal to it). Anything else (a token given on the command line, in the
// environment or in the query configuration) is a given token, and the saved login belongs to
// whoever logged in on this machine:
// - Words (a close reason, a 401 or 403 body, an account lookup's failure-code message) ask for one
//   renewal of the run's own saved login. They never renew the saved login for a given token: for
//   it they mean the ordinary reconnect, or the failure as it stands, and a status decides.
// - A status or code that refuses the login (a handshake 401, a 4401 close, an upload 401, the user
//   service's 401 or 403, the token check's failure code) renews the run's saved login. For a given
//   token the saved login may only stand in, as the start-up lets it: renewed, checked with the user
//   service, and used only when it names the run's user; otherwise the given token's own failure
//   stands, and nothing of the saved login went anywhere but the user service.
// - Words are heard once: a renewal they asked for is made at most once until something shows the
//   renewed login was used (a line of the user's went out since, or a status asks). A session that
//   keeps losing its connection with words while idle renews once.
//
// A function of what it was told, nothing else: no host types, no clock, no file. The caller tells
// it the run's login at the start, each ask, whether a renewal gave a new login, and each line that
// went out.
#pragma once

namespace cli::helm_desk {

// Whose login the run's token is.
enum class RunLogin {
    kSaved,  // the saved login's
    kGiven,  // a token given for the run, other than the saved login's
};

// What asks for a new login.
enum class AskedBy {
    kWords,   // a service's sentence
    kStatus,  // a status or code that refuses the login
};

// The answer.
enum class Renewal {
    kNone,        // no renewal: go on with the run's login, or let its failure stand
    kRenewSaved,  // renew the saved login, the run's own, and go on with it
    kStandIn,     // renew the saved login; go on with it only when the user service names the run's user
};

class LoginRenewal {
public:
    // Until told otherwise the run's login is a given token: words renew nothing.
    explicit LoginRenewal(RunLogin login = RunLogin::kGiven) : login_(login) {}

    // Something asks for a new login.
    Renewal asked(AskedBy by);
    // A renewal that was answered has been carried out: `had` when the run goes on with the saved
    // login (renewed, and for a stand-in named as the run's user's).
    void renewed(bool had);
    // A line of the user's went out.
    void line_sent();

    RunLogin run_login() const { return login_; }

private:
    RunLogin login_;
    // Words asked for a renewal, and nothing has shown since that the login they had renewed was
    // used.
    bool words_heard_ = false;
};

}  // namespace cli::helm_desk
