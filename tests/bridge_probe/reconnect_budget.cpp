// The session driver's reconnect budget (cli/helm_desk/driver/reconnect_budget.hpp), bound for the
// tests: a function of what it is told, so a test tells it a sequence against its own clock.
#include "cli/helm_desk/driver/reconnect_budget.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;
using cli::helm_desk::driver::GiveUp;
using cli::helm_desk::driver::Loss;
using cli::helm_desk::driver::ReconnectBudget;
using cli::helm_desk::driver::Verdict;

namespace {

// Maps each GiveUp reason to the text tests compare against; "?" is reached only by a value
// outside the four listed cases.
const char* give_up_name(GiveUp why) {
    switch (why) {
        case GiveUp::kNotReached: return "not reached";
        case GiveUp::kLoginRefused: return "login refused";
        case GiveUp::kHistoryNotReplayed: return "history not replayed";
        case GiveUp::kClosedAfterOpening: return "closed after opening";
    }
    return "?";
}

// ("reconnect", attempt, back-off seconds), ("renew login first",) or ("give up", why).
nb::tuple verdict_tuple(const Verdict& verdict) {
    // give_up is checked first, so a verdict carrying both give_up and renew_login_first reads as
    // "give up". "renew login first" is returned only when there is no give-up, and "reconnect"
    // only when neither is set.
    if (verdict.give_up) return nb::make_tuple("give up", give_up_name(*verdict.give_up));
    if (verdict.renew_login_first) return nb::make_tuple("renew login first");
    return nb::make_tuple("reconnect", verdict.attempt, verdict.backoff_seconds);
}

}  // namespace

// Most methods are bound straight to ReconnectBudget. Time enters only through the `now`
// arguments, so a test drives the budget with its own clock values. Besides the default
// constructor, a budget can be built from an attempt count and a back-off in seconds.
void bind_reconnect_budget(nb::module_& m) {
    nb::class_<ReconnectBudget>(m, "ReconnectBudget")
        .def(nb::init<>())
        .def(nb::init<long long, double>(), nb::arg("attempts"), nb::arg("backoff_seconds"))
        .def("backoff_for", &ReconnectBudget::backoff_for)
        .def("longest_backoff", &ReconnectBudget::longest_backoff)
        .def("attempts", &ReconnectBudget::attempts)
        .def("opening", &ReconnectBudget::opening)
        .def("ready", &ReconnectBudget::ready, nb::arg("now"))
        .def("held", &ReconnectBudget::held)
        .def("carried", &ReconnectBudget::carried)
        .def("line_waits", &ReconnectBudget::line_waits, nb::arg("now"))
        .def("line_sent", &ReconnectBudget::line_sent)
        .def("line_dropped", &ReconnectBudget::line_dropped)
        .def(
            "lost",
            [](ReconnectBudget& budget, double now, bool during_replay, bool login_refused) {
                // The two flags are keyword-only and default to false, and are packed into a Loss
                // before the call: budget.lost(3.0, login_refused=True) passes during_replay false
                // and login_refused true.
                return verdict_tuple(
                    budget.lost(now, Loss{.during_replay = during_replay, .login_refused = login_refused}));
            },
            nb::arg("now"), nb::kw_only(), nb::arg("during_replay") = false, nb::arg("login_refused") = false)
        .def(
            "login_renewed",
            [](ReconnectBudget& budget, bool renewed) { return verdict_tuple(budget.login_renewed(renewed)); },
            nb::arg("renewed"));
}
