// Module set-up of the program module: sibling imports, constants, message-type sets and module
// flags.
#include <nanobind/stl/string.h>

#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/wire_vocabulary.hpp"
#include "cli/helm_desk/bindings.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

struct SiblingImport {
    const char* module;
    std::initializer_list<const char*> names;
};

// Names bound from the sibling modules, in load order.
const SiblingImport kSiblingImports[] = {
    {"cli.upload_gate", {"LocalAttachment", "upload_attachments"}},
    {"cli.renderer", {"AskPromptRequest", "RENDER_PROFILE_IM", "RENDER_PROFILE_TERMINAL", "StreamRenderer"}},
    {"cli.oauth",
     {"InvalidTokenError", "OAuthTokens", "_env_default", "clear_saved_tokens", "fetch_durudodu_account",
      "fetch_user_id_from_token", "force_refresh_token", "get_valid_token", "resolve_oauth_base_url",
      "resolve_oauth_client_id", "run_login_flow", "save_tokens", "_token_is_still_valid", "refresh_tokens"}},
    {"cli.thread_shelf", {"OrveloThreadShelf"}},
    {"cli.wire_link", {"AgentWsV3Client", "SessionBindingUpdate", "WireLinkConfig"}},
};

// `from module import name`: a missing name is an ImportError naming both, like the host's own.
void import_names(nb::module_& m, const SiblingImport& wanted) {
    nb::module_ sibling = nb::module_::import_(wanted.module);
    for (const char* name : wanted.names) {
        if (!nb::hasattr(sibling, name)) {
            nb::object error = nb::handle(PyExc_ImportError)(
                py::text(std::string("cannot import name '") + name + "' from '" + wanted.module + "'"));
            error.attr("name") = wanted.module;
            raise_instance(error);
        }
        m.attr(name) = sibling.attr(name);
    }
}

}  // namespace

nb::object sys_stream_or_none(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    return stream ? nb::borrow(stream) : nb::none();
}

bool text_contains(nb::handle text, const char* needle) {
    return nb::cast<bool>(text.attr("__contains__")(nb::str(needle)));
}

void front_import_siblings(nb::module_& m) {
    // Packages the front binds by name, for callers: the program reads its `.env` itself
    // (dotenv_file.cpp), since python-dotenv's loader would apply every key of any file it finds.
    m.attr("load_dotenv") = nb::module_::import_("dotenv").attr("load_dotenv");
    nb::module_ rich_console = nb::module_::import_("rich.console");
    m.attr("Console") = rich_console.attr("Console");
    m.attr("Prompt") = nb::module_::import_("rich.prompt").attr("Prompt");
    for (const SiblingImport& wanted : kSiblingImports) import_names(m, wanted);
}

void front_define_constants(nb::module_& m) {
    m.attr("__version__") = build_version();
    m.attr("DEFAULT_WHEEL_SERVER_URL") = kDefaultWheelServerUrl;
    m.attr("PACKAGE_NAME") = kPackageName;
    m.attr("CLI_RELEASE_TAG") = kCliReleaseTag;
    m.attr("DEFAULT_SCENARIO") = kDefaultScenario;
    m.attr("DEFAULT_THREAD_SOURCE") = kDefaultThreadSource;
    m.attr("OPENCLAW_THREAD_SOURCE") = kOpenclawThreadSource;
    m.attr("DEFAULT_FREEFORM_ANSWER") = kDefaultFreeformAnswer;
    // Visible to callers; the program's own rules use the same sets in C++ (wire_vocabulary.hpp).
    m.attr("TERMINAL_MESSAGE_TYPES") = wire::python_set(wire::kTerminalTypes);
    m.attr("METADATA_ONLY_MESSAGE_TYPES") = wire::python_set(wire::kMetadataOnlyTypes);
    m.attr("ASK_MESSAGE_TYPES") = wire::python_set(wire::kAskTypes);
    m.attr("COLLECTION_PLAN_MESSAGE_TYPES") = wire::python_set(wire::kCollectionPlanTypes);
    m.attr("PROMPT_SHELL_REPLAY_IDLE_SECONDS") = kPromptShellReplayIdleSeconds;
    m.attr("PROMPT_SHELL_REPLAY_HARD_IDLE_SECONDS") = kPromptShellReplayHardIdleSeconds;
    m.attr("PROGRESS_MESSAGE_TYPES") = wire::python_set(wire::kProgressTypes);
    m.attr("_WINDOWS_UTF8_STREAMS_CONFIGURED") = false;
    m.attr("_WINDOWS_VT_ENABLED") = false;
}

void front_run_if_main(nb::module_& m) {
    // An extension module is normally imported (the `orvelo` entry script calls main); should a host
    // ever initialise it as its main module, behave like a script.
    if (nb::str(m.attr("__name__")).equal(nb::str("__main__"))) main_entry();
}

}  // namespace cli::helm_desk
