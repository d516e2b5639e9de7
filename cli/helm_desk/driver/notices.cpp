/*
 * Builds the short notice texts a session shows about its thread (how the server bound it, a
 * resumed context that differs from the request, the one-shot reuse hint, new and resume notices)
 * and reads the context and title those notices need out of "config" and "topic_message" messages.
 * Each function checks its arguments' kinds and then only reads and joins text. bind_notices
 * exposes them to Python under underscore names, and build_resume_drift_notice reaches its data
 * only through extract_resume_context.
 */
#include "cli/helm_desk/driver/notices.hpp"

#include "cli/common/arg_checks.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/driver/text.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

using arg_checks::Kind;
using arg_checks::require_kind;

// Dicts and lists become JSON text with sorted keys, so {"b":1,"a":2} and {"a":2,"b":1} give the
// same text and compare equal. Any other value becomes its trimmed text, so " x " and "x" match.
// Text that trims to nothing is None, the same as a missing value.
nb::object normalize_compare_value(nb::handle value) {
    if (value.is_none()) return nb::none();
    if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) {
        return json::dumps(value, json::Style::UnicodeSorted);
    }
    nb::str text = py::strip(value);
    if (py::len(text) == 0) return nb::none();
    return text;
}

// A notice comes only for an explicit, truthy requested thread id. A server override is reported
// before is_new is looked at, and is_new is matched by identity with True and False, so any other
// value gives None.
nb::object build_session_binding_notice(nb::handle binding) {
    nb::object requested = binding.attr("requested_thread_id");
    if (!py::truthy(binding.attr("explicit_thread_id")) || !py::truthy(requested)) return nb::none();
    nb::object active = binding.attr("active_thread_id");
    if (py::truthy(binding.attr("server_overrode_requested_thread")))
        return join_text({nb::str("requested thread "), requested, nb::str(", server resumed "), active});
    nb::object is_new = binding.attr("is_new");
    if (is_new.is(Py_False)) return join_text({nb::str("reusing thread "), active});
    if (is_new.is(Py_True)) return join_text({nb::str("requested thread "), active, nb::str(" started a new session")});
    return nb::none();
}

// When "config" is not a dict, the empty dict returned here is how build_resume_drift_notice knows
// to give no notice.
nb::dict extract_resume_context(nb::handle config_message) {
    require_kind(config_message, Kind::Dict, false, "_extract_resume_context", "config_message");
    nb::object outer = py::get(config_message, "config");
    nb::dict context;
    if (!py::is_dict(outer)) return context;
    nb::object nested = py::get(outer, "config");
    // A non-empty nested "config" dict is the payload in effect; otherwise the outer dict is. For
    // example, {"config": {"scenario": "a", "config": {"language": "de"}}} gives scenario "a" from
    // the outer dict, language "de" from the nested one, and the nested dict as config_payload.
    nb::object effective = (py::is_dict(nested) && py::len(nested) > 0) ? nested : outer;
    // Each chain is Python's `or`: with no true value it gives the last value read.
    nb::object scenario = py::first_true(outer, {"scenario"}, py::get(effective, "scenario"));
    nb::object language = py::first_true(outer, {"user_language", "language"},
                                         py::first_true(effective, {"user_language"}, py::get(effective, "language")));
    // The thread id falls back to the message's own top-level "thread_id" when the config carries
    // none.
    nb::object thread_id = py::first_true(outer, {"thread_id"}, py::get(config_message, "thread_id"));
    context["thread_id"] = thread_id;
    context["scenario"] = scenario;
    context["language"] = language;
    context["config_payload"] = effective;
    return context;
}

nb::object build_resume_drift_notice(nb::handle config_message, nb::handle requested_scenario,
                                     nb::handle requested_language, nb::handle requested_config) {
    require_kind(config_message, Kind::Dict, false, "_build_resume_drift_notice", "config_message");
    require_kind(requested_scenario, Kind::Str, true, "_build_resume_drift_notice", "requested_scenario");
    require_kind(requested_language, Kind::Str, true, "_build_resume_drift_notice", "requested_language");
    require_kind(requested_config, Kind::Dict, true, "_build_resume_drift_notice", "requested_config");
    nb::dict context = extract_resume_context(config_message);
    if (py::len(context) == 0) return nb::none();
    nb::list differences;
    auto compare = [&](const char* label, nb::handle requested, nb::handle actual) {
        // A setting counts as drift only when both sides are truthy and differ, so an empty
        // request or an empty report never yields a difference.
        if (py::truthy(requested) && py::truthy(actual) && !actual.equal(requested))
            differences.append(join_text({nb::str(label), actual, nb::str(" (requested "), requested, nb::str(")")}));
    };
    compare("scenario=", requested_scenario, context["scenario"]);
    compare("language=", requested_language, context["language"]);
    // Both sides go through normalize_compare_value, so key order and surrounding blanks do not
    // count as drift. A config is compared only when one was requested.
    if (!requested_config.is_none() &&
        !normalize_compare_value(context["config_payload"]).equal(normalize_compare_value(requested_config)))
        differences.append(nb::str("config differs from the request"));
    if (py::len(differences) == 0) return nb::none();
    // Example: "resumed context differs: scenario=b (requested a), config differs from the
    // request".
    return join_text({nb::str("resumed context differs: "), nb::str(", ").attr("join")(differences)});
}

nb::str build_one_shot_thread_hint(nb::handle thread_id) {
    require_kind(thread_id, Kind::Str, false, "_build_one_shot_thread_hint", "thread_id");
    // For thread id T this gives "thread_id=T | reuse with --thread-id T or /resume T".
    return join_text({nb::str("thread_id="), thread_id, nb::str(" | reuse with --thread-id "), thread_id,
                      nb::str(" or /resume "), thread_id});
}

nb::str build_new_session_notice(nb::handle thread_id) {
    require_kind(thread_id, Kind::Str, true, "_build_new_session_notice", "thread_id");
    if (!py::truthy(thread_id)) return nb::str("started fresh session");
    return join_text({nb::str("started fresh session "), thread_id});
}

nb::str build_resume_request_notice(nb::handle thread_id) {
    require_kind(thread_id, Kind::Str, false, "_build_resume_request_notice", "thread_id");
    return join_text({nb::str("resuming thread "), thread_id});
}

nb::str extract_topic_message_title(nb::handle msg) {
    require_kind(msg, Kind::Dict, false, "_extract_topic_message_title", "msg");
    // Keys are tried in this order, first in the message and then in a dict "payload". The first
    // key whose trimmed text is non-empty wins.
    static constexpr py::Literal keys[] = {"message", "topic", "title", "name"};
    auto search = [&](nb::handle container) -> nb::object {
        for (py::Literal key : keys) {
            nb::str text = py::strip(py::str_or(py::get(container, key)));
            if (py::len(text) > 0) return text;
        }
        return nb::none();
    };
    nb::object title = search(msg);
    if (!title.is_none()) return nb::borrow<nb::str>(title);
    nb::object payload = py::get(msg, "payload");
    if (py::is_dict(payload)) {
        title = search(payload);
        if (!title.is_none()) return nb::borrow<nb::str>(title);
    }
    // No title anywhere gives "", which record_topic takes as nothing to save.
    return nb::str("");
}

// Every argument is declared to accept None at the binding, so any refusal of None or of a wrong
// kind comes from the require_kind checks inside the functions.
void bind_notices(nb::module_& m) {
    m.def(
        "_normalize_compare_value", [](nb::object v) { return normalize_compare_value(v); },
        "A value as compared for resume drift: trimmed text, or None when empty.", nb::arg("value").none());
    m.def(
        "_build_session_binding_notice", [](nb::object b) { return build_session_binding_notice(b); },
        "The notice for how the server bound the session, or None when there is nothing to say.",
        nb::arg("binding").none());
    m.def(
        "_extract_resume_context", [](nb::object msg) { return extract_resume_context(msg); },
        "The scenario, language and config a resumed session runs with, from its \"config\" message.",
        nb::arg("config_message").none());
    // The three requested_* arguments are keyword-only, so Python callers must name them.
    m.def(
        "_build_resume_drift_notice",
        [](nb::object msg, nb::object scenario, nb::object language, nb::object config) {
            return build_resume_drift_notice(msg, scenario, language, config);
        },
        "The notice that a resumed session runs with other settings than requested, or None.",
        nb::arg("config_message").none(), nb::kw_only(), nb::arg("requested_scenario").none(),
        nb::arg("requested_language").none(), nb::arg("requested_config").none());
    m.def(
        "_build_one_shot_thread_hint", [](nb::object t) { return build_one_shot_thread_hint(t); },
        "The closing line of a one-shot run: the thread id and how to reuse it.", nb::arg("thread_id").none());
    m.def(
        "_build_new_session_notice", [](nb::object t) { return build_new_session_notice(t); },
        "The notice that a new session started.", nb::arg("thread_id").none());
    m.def(
        "_build_resume_request_notice", [](nb::object t) { return build_resume_request_notice(t); },
        "The notice that a session is being resumed.", nb::arg("thread_id").none());
    m.def(
        "_extract_topic_message_title", [](nb::object msg) { return extract_topic_message_title(msg); },
        "The title a \"topic_message\" message gives the session, or \"\".", nb::arg("msg").none());
}

}  // namespace cli::helm_desk::driver
