#include "cli/renderer/module_level.hpp"

#include "cli/common/py.hpp"
#include "cli/common/records.hpp"
#include "cli/common/seams.hpp"

namespace cli::renderer {

namespace {
// The module's own objects, made at load and held for the process's life (a name rebound in the
// module's dict does not free them under a caller).
struct ModuleHandles {
    nb::handle ask_prompt_request;
    nb::handle ask_types;
    nb::handle plan_types;
};
ModuleHandles handles;

const ModuleName kWriteOutputDrops{"cli.output_drops", "write_output_drops"};
const ModuleName kFormatGeneratedLine{"cli.output_drops", "format_generated_line"};
}  // namespace

void init_module_level(nb::module_& m) {
    m.attr("RENDER_PROFILE_TERMINAL") = nb::str(kRenderProfileTerminal);
    m.attr("RENDER_PROFILE_IM") = nb::str(kRenderProfileIm);
    m.attr("ASK_MESSAGE_TYPES") = py::str_set({"ask_message", "ask_user_input", "askuserinput"});
    m.attr("COLLECTION_PLAN_MESSAGE_TYPES") =
        py::str_set({"collection_plan", "collect_plan", "collect-plan"});

    // A plain, mutable record with two required fields.
    nb::object record = make_record(m, "AskPromptRequest", {{"message_id"}, {"questions"}});
    record.attr("__doc__") = nb::str("Represents an ask_message that requires user input.");

    // The renderer cannot work without the artifact writer: a missing module fails the import.
    nb::module_ drops = nb::module_::import_("cli.output_drops");
    m.attr("write_output_drops") = drops.attr("write_output_drops");
    m.attr("format_generated_line") = drops.attr("format_generated_line");

    handles.ask_prompt_request = record.release();
    handles.ask_types = nb::object(m.attr("ASK_MESSAGE_TYPES")).release();
    handles.plan_types = nb::object(m.attr("COLLECTION_PLAN_MESSAGE_TYPES")).release();
}

nb::handle ask_prompt_request_type() { return handles.ask_prompt_request; }
nb::handle ask_message_types() { return handles.ask_types; }
nb::handle collection_plan_message_types() { return handles.plan_types; }
nb::object write_output_drops_fn() { return kWriteOutputDrops.get(); }
nb::object format_generated_line_fn() { return kFormatGeneratedLine.get(); }

}  // namespace cli::renderer
