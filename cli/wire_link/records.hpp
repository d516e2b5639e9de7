// The module's records: the client configuration and the description of a session binding.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::wire_link {

void bind_records(nanobind::module_& m);

// A new SessionBindingUpdate record.
nanobind::object new_session_binding_update(nanobind::handle requested_thread_id, nanobind::handle active_thread_id,
                                            nanobind::handle explicit_thread_id, nanobind::handle is_new,
                                            nanobind::handle server_overrode_requested_thread);

}  // namespace cli::wire_link
