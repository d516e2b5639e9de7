// Construction of the client: it keeps the very configuration object it is given (the driver's
// later writes reach it) and opens nothing.
#include "cli/wire_link/client.hpp"

#include "cli/common/py.hpp"

namespace cli::wire_link {

AgentWsV3Client::AgentWsV3Client(nb::object config_object) : config(std::move(config_object)) {
    nb::handle asyncio = py::import("asyncio");
    incoming_queue = asyncio.attr("Queue")();
    thread_id_ready = asyncio.attr("Event")();
    requested_thread_id = config.attr("thread_id");
    lifecycle_lock_ = asyncio.attr("Lock")();
    if (py::truthy(requested_thread_id)) thread_id_ready.attr("set")();
}

}  // namespace cli::wire_link
