#include "cli/wire_link/records.hpp"

#include "cli/common/records.hpp"

namespace cli::wire_link {

namespace nb = nanobind;

void bind_records(nb::module_& m) {
    nb::object config = make_record(m, "WireLinkConfig",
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
    config.attr("__doc__") = "Configuration for agent websocket client connections.";

    nb::object binding = make_record(m, "SessionBindingUpdate",
                                     {
                                         {"requested_thread_id"},
                                         {"active_thread_id"},
                                         {"explicit_thread_id"},
                                         {"is_new"},
                                         {"server_overrode_requested_thread"},
                                     },
                                     /*frozen=*/true);
    binding.attr("__doc__") = "Describes how the server bound the current websocket session.";
}

}  // namespace cli::wire_link
