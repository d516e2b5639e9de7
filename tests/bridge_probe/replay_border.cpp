// The session driver's replay border (cli/helm_desk/driver/replay_border.hpp), bound for the tests:
// a function of what it is told, so a test tells it a sequence against its own clock.
#include "cli/helm_desk/driver/replay_border.hpp"

#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;
using cli::helm_desk::driver::MessageKind;
using cli::helm_desk::driver::Reading;
using cli::helm_desk::driver::ReplayBorder;

namespace {

// Maps the short names tests use to MessageKind. Any other name raises ValueError naming it, e.g.
// "no message kind foo".
MessageKind kind_named(const std::string& name) {
    if (name == "echo") return MessageKind::kQueryEcho;
    if (name == "replayed") return MessageKind::kReplayedUserMessage;
    if (name == "user") return MessageKind::kUserMessage;
    if (name == "agent") return MessageKind::kAgentSide;
    if (name == "answered") return MessageKind::kAnsweredQuestion;
    if (name == "neither") return MessageKind::kNeither;
    if (name == "end") return MessageKind::kTurnEnd;
    throw nb::value_error(("no message kind " + name).c_str());
}

}  // namespace

// Most methods are bound straight to ReplayBorder. Time is given as `now` by the test, so replay
// timing follows the test's clock alone.
void bind_replay_border(nb::module_& m) {
    nb::class_<ReplayBorder>(m, "ReplayBorder")
        .def(nb::init<>())
        .def("replay_began", &ReplayBorder::replay_began, nb::arg("now"))
        .def("replay_ended", &ReplayBorder::replay_ended)
        .def("connection_gone", &ReplayBorder::connection_gone)
        .def("query_sent", &ReplayBorder::query_sent)
        .def("replaying", &ReplayBorder::replaying)
        .def("replay_ends_at", &ReplayBorder::replay_ends_at)
        .def(
            "message",
            [](ReplayBorder& border, const std::string& kind, double now) {
                // Each Reading field is copied into a dict under its own name, so a test reads
                // history, answer, ends_replay and ends_query_turn by key.
                const Reading r = border.message(kind_named(kind), now);
                nb::dict d;
                d["history"] = r.history;
                d["answer"] = r.answer;
                d["ends_replay"] = r.ends_replay;
                d["ends_query_turn"] = r.ends_query_turn;
                return d;
            },
            nb::arg("kind"), nb::arg("now"));
}
