// Session notice texts (binding, resume drift, thread hint, new/resume) and the session context
// read from "config" and "topic_message" messages. Pure: builds texts, prints nothing.
#pragma once
#include <nanobind/nanobind.h>

namespace cli::helm_desk::driver {
namespace nb = nanobind;

nb::object normalize_compare_value(nb::handle value);         // str or None
nb::object build_session_binding_notice(nb::handle binding);  // str or None
nb::dict extract_resume_context(nb::handle config_message);
nb::object build_resume_drift_notice(nb::handle config_message, nb::handle requested_scenario,
                                     nb::handle requested_language, nb::handle requested_config);
nb::str build_one_shot_thread_hint(nb::handle thread_id);
nb::str build_new_session_notice(nb::handle thread_id);
nb::str build_resume_request_notice(nb::handle thread_id);
nb::str extract_topic_message_title(nb::handle msg);

void bind_notices(nb::module_& m);
}  // namespace cli::helm_desk::driver
