#include "cli/renderer/module_level.hpp"

#include "cli/common/kept.hpp"
#include "cli/common/records.hpp"
#include "cli/common/seams.hpp"
#include "cli/common/wire_vocabulary.hpp"

namespace cli::renderer {

namespace {
// AskPromptRequest, made at load and kept (cli/common/kept.hpp): a name rebound in the module's
// dict does not free it under a caller.
Kept g_ask_prompt_request;

const ModuleName kWriteOutputDrops{"cli.output_drops", "write_output_drops"};
const ModuleName kFormatGeneratedLine{"cli.output_drops", "format_generated_line"};
}  // namespace

void init_module_level(nb::module_& m) {
    m.attr("RENDER_PROFILE_TERMINAL") = nb::str(kRenderProfileTerminal);
    m.attr("RENDER_PROFILE_IM") = nb::str(kRenderProfileIm);
    m.attr("ASK_MESSAGE_TYPES") = wire::python_set(wire::kAskTypes);
    m.attr("COLLECTION_PLAN_MESSAGE_TYPES") = wire::python_set(wire::kCollectionPlanTypes);

    // A plain, mutable record with two required fields.
    nb::object record = make_record(m, "AskPromptRequest", "Represents an ask_message that requires user input.",
                                    {{"message_id"}, {"questions"}});

    // The renderer cannot work without the artifact writer: a missing module fails the import.
    nb::module_ drops = nb::module_::import_("cli.output_drops");
    m.attr("write_output_drops") = drops.attr("write_output_drops");
    m.attr("format_generated_line") = drops.attr("format_generated_line");

    g_ask_prompt_request.keep(record);
}

nb::handle ask_prompt_request_type() { return g_ask_prompt_request.get(); }
nb::object write_output_drops_fn() { return kWriteOutputDrops.get(); }
nb::object format_generated_line_fn() { return kFormatGeneratedLine.get(); }

}  // namespace cli::renderer
