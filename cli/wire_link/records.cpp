/*
 * Defines the module's two record types at init and keeps SessionBindingUpdate so that
 * new_session_binding_update can build instances later. bind_records must therefore run before any
 * such call.
 */
#include "cli/wire_link/records.hpp"

#include "cli/common/kept.hpp"
#include "cli/common/records.hpp"

namespace cli::wire_link {

namespace nb = nanobind;

namespace {
// SessionBindingUpdate, made once at module init and kept (cli/common/kept.hpp).
Kept g_binding_update_type;
}  // namespace

nb::object new_session_binding_update(nb::handle requested_thread_id, nb::handle active_thread_id,
                                      nb::handle explicit_thread_id, nb::handle is_new,
                                      nb::handle server_overrode_requested_thread) {
    // The values go positionally, in the order the fields are declared in bind_records, so
    // reordering those fields would swap them.
    return g_binding_update_type.get()(requested_thread_id, active_thread_id, explicit_thread_id, is_new,
                                       server_overrode_requested_thread);
}

void bind_records(nb::module_& m) {
    // base_url, user_id and user_token have no default. With the defaults, connect tries three
    // times and sleeps 1.5 s, then 3.0 s, between attempts (the backoff times the attempt number).
    // A connect_timeout_seconds of None leaves each attempt without a limit.
    make_record(m, "WireLinkConfig", "Configuration for agent websocket client connections.",
                {
                    {"base_url"},
                    {"user_id"},
                    {"user_token"},
                    {"thread_id", nb::none()},
                    {"explicit_thread_id", nb::bool_(false)},
                    {"user_language", nb::none()},
                    {"debug", nb::bool_(false)},
                    {"connect_timeout_seconds", nb::float_(30.0)},
                    {"reconnect_attempts", nb::int_(3)},
                    {"reconnect_backoff_seconds", nb::float_(1.5)},
                });

    nb::object binding = make_record(m, "SessionBindingUpdate",
                                     "Describes how the server bound the current websocket session.",
                                     {
                                         {"requested_thread_id"},
                                         {"active_thread_id"},
                                         {"explicit_thread_id"},
                                         {"is_new"},
                                         {"server_overrode_requested_thread"},
                                     },
                                     /*frozen=*/true);
    g_binding_update_type.keep(binding);
}

}  // namespace cli::wire_link
