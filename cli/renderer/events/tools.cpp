// Generic tool events: a started tool waits on the live status; a finished one gets its line.
#include "cli/common/host_lock.hpp"
#include "cli/common/py.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/renderer/events/support.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

namespace {

// Tools carry no message id: a step position identifies one, else its name does.
nb::str tool_key(nb::dict msg, nb::handle tool_name) {
    if (msg.contains("step_index") && msg.contains("child_index")) {
        nb::object step = msg["step_index"];
        nb::object child = msg["child_index"];
        if (!step.is_none() && !child.is_none()) return py::text("tool_" + py::utf8(step) + "_" + py::utf8(child));
    }
    return py::text("tool_" + py::utf8(tool_name));
}

nb::str tool_result_preview(nb::handle result) {
    if (result.is_none()) return nb::str("");
    if (py::is_str(result)) return nb::borrow<nb::str>(result);
    if (py::is_dict(result)) {
        nb::object output = py::first_true(result, {"output", "message", "summary"}, nb::none());
        return py::truthy(output) ? py::str(output) : json_line(result);
    }
    return py::str(result);
}

}  // namespace

void StreamRenderer::_render_tool_event(nb::dict msg, bool historical) {
    const std::string type = py::utf8(py::get(msg, wire::key::kType));
    nb::str tool_name = py::str(py::first_true(msg, {"tool_name", "tool", "name"}, nb::str("unknown_tool")));
    nb::str key = tool_key(msg, tool_name);

    if (type == wire::type::kToolExecution) {
        if (historical) return;  // a replayed start never becomes a running tool
        nb::dict entry;
        entry["tool_name"] = tool_name;
        entry["sweep_index"] = 0;
        HostLockGuard hold(_thinking_lock);
        _pending_mcp_tools[key] = entry;
        return;
    }
    if (type != wire::type::kToolCompleted) return;
    {
        HostLockGuard hold(_thinking_lock);
        drop_key(_pending_mcp_tools, key);
    }
    _render_mcp_completed_line(tool_name, nb::str("completed"), tool_result_preview(py::get(msg, "result")));
}

}  // namespace cli::renderer
