// The login renewal rule (cli/helm_desk/front/login_renewal.hpp), bound for the tests: a function of
// what it is told, so a test tells it a sequence and reads each answer.
#include "cli/helm_desk/front/login_renewal.hpp"

#include <string_view>

#include <nanobind/nanobind.h>

namespace nb = nanobind;
using cli::helm_desk::AskedBy;
using cli::helm_desk::LoginRenewal;
using cli::helm_desk::Renewal;
using cli::helm_desk::RunLogin;

namespace {

const char* renewal_name(Renewal answer) {
    switch (answer) {
        case Renewal::kNone: return "none";
        case Renewal::kRenewSaved: return "renew";
        case Renewal::kStandIn: return "stand-in";
    }
    return "?";
}

}  // namespace

// LoginRenewal(saved: bool); asked("words" | "status") -> "none" | "renew" | "stand-in";
// renewed(had); line_sent(); saved() -> whether the run's login is the saved one.
void bind_login_renewal(nb::module_& m) {
    nb::class_<LoginRenewal>(m, "LoginRenewal")
        .def(
            "__init__",
            [](LoginRenewal* self, bool saved) {
                new (self) LoginRenewal(saved ? RunLogin::kSaved : RunLogin::kGiven);
            },
            nb::arg("saved"))
        .def(
            "asked",
            [](LoginRenewal& rule, const char* by) {
                const std::string_view name(by);
                if (name != "words" && name != "status") throw nb::value_error("asked by 'words' or 'status'");
                return renewal_name(rule.asked(name == "words" ? AskedBy::kWords : AskedBy::kStatus));
            },
            nb::arg("by"))
        .def("renewed", &LoginRenewal::renewed, nb::arg("had"))
        .def("line_sent", &LoginRenewal::line_sent)
        .def("saved", [](const LoginRenewal& rule) { return rule.run_login() == RunLogin::kSaved; });
}
