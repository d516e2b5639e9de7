#include "cli/renderer/module_level.hpp"

#include "cli/common/py.hpp"
#include "cli/common/records.hpp"

namespace cli::renderer {

namespace {
struct ModuleHandles {
    nb::handle ask_prompt_request;
    nb::handle ask_types;
    nb::handle plan_types;
    nb::handle write_output_drops;
    nb::handle format_generated_line;
};
ModuleHandles handles;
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

    handles.ask_prompt_request = m.attr("AskPromptRequest");
    handles.ask_types = m.attr("ASK_MESSAGE_TYPES");
    handles.plan_types = m.attr("COLLECTION_PLAN_MESSAGE_TYPES");
    handles.write_output_drops = m.attr("write_output_drops");
    handles.format_generated_line = m.attr("format_generated_line");
}

nb::handle ask_prompt_request_type() { return handles.ask_prompt_request; }
nb::handle ask_message_types() { return handles.ask_types; }
nb::handle collection_plan_message_types() { return handles.plan_types; }
nb::handle write_output_drops_fn() { return handles.write_output_drops; }
nb::handle format_generated_line_fn() { return handles.format_generated_line; }

}  // namespace cli::renderer
