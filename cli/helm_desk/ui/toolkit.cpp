/*
 * Imports prompt_toolkit pieces on demand into dicts keyed by name, one set each for the prompt
 * line, the question form and the session picker. Each loader applies the CPR switch before any
 * import. An ordinary Python error from an import gives None, while other errors such as
 * interrupts propagate. Styles come from fixed tables that map a style class to a toolkit style
 * string, turned into objects through Style.from_dict.
 */
#include "cli/helm_desk/ui/toolkit.hpp"

#include <utility>

#include "cli/common/env.hpp"
#include "cli/common/errors.hpp"
#include "cli/helm_desk/front/front.hpp"

namespace cli::helm_desk {

namespace {

using StyleRule = std::pair<const char*, const char*>;

// An empty style string, as for ask-option, leaves that class with the toolkit's default look.
constexpr StyleRule kPromptStyle[] = {
    {"prompt", "bold ansibrightcyan"},
    {"placeholder", "italic ansibrightblack"},
    {"bottom-toolbar", "ansibrightblack bg:ansiblack"},
};

// Shared by the question form and the session picker.
constexpr StyleRule kAskStyle[] = {
    {"ask-title", "bold ansibrightcyan"},
    {"ask-hint", "ansibrightblack"},
    {"ask-question", "bold"},
    {"ask-tab", "ansibrightblack"},
    {"ask-tab-current", "bold ansibrightcyan"},
    {"ask-option", ""},
    {"ask-option-selected", "bold ansibrightgreen"},
    {"ask-custom-label", "bold ansibrightmagenta"},
    {"ask-custom-text", ""},
    {"ask-custom-cursor", "bold ansibrightcyan"},
};

struct ToolkitName {
    const char* key;
    const char* module;
    const char* attr;
};

// The classes every inline form needs, in the order they are imported.
constexpr ToolkitName kFormClasses[] = {
    {"Application", "prompt_toolkit.application", "Application"},
    {"KeyBindings", "prompt_toolkit.key_binding", "KeyBindings"},
    {"Layout", "prompt_toolkit.layout", "Layout"},
    {"HSplit", "prompt_toolkit.layout.containers", "HSplit"},
    {"Window", "prompt_toolkit.layout.containers", "Window"},
    {"FormattedTextControl", "prompt_toolkit.layout.controls", "FormattedTextControl"},
};
constexpr ToolkitName kFrame = {"Frame", "prompt_toolkit.widgets", "Frame"};
constexpr ToolkitName kStyle = {"Style", "prompt_toolkit.styles", "Style"};

// `from module import attr`, looked up afresh so a toolkit removed from sys.modules is noticed.
nb::object import_name(const ToolkitName& name) { return nb::module_::import_(name.module).attr(name.attr); }

// N is deduced from the array, so one template serves both style tables.
template <size_t N>
nb::object style_from(nb::handle style_class, const StyleRule (&rules)[N]) {
    nb::dict by_class;
    // Each class name appears once per table, so no rule overwrites another in the dict.
    for (const StyleRule& rule : rules) by_class[rule.first] = rule.second;
    return style_class.attr("from_dict")(by_class);
}

// Imports the form classes (and, when asked, Style) into `out`; false when an import fails with an
// ordinary error. Interrupts pass through.
bool import_form_classes(nb::dict& out, nb::object* style_class) {
    try {
        for (const ToolkitName& name : kFormClasses) out[name.key] = import_name(name);
        // The picker passes null and gets no Style import.
        if (style_class) *style_class = import_name(kStyle);
        // When any import fails, out may already hold some classes; callers discard it because
        // false is returned.
        out[kFrame.key] = import_name(kFrame);
        return true;
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

}  // namespace

void configure_prompt_toolkit_runtime() {
    // A truthy opt-in leaves the environment untouched, so the toolkit may send cursor-position
    // requests.
    if (is_truthy_env(env::get("ORVELO_ENABLE_PROMPT_CPR"))) return;
    // Only fills an unset variable, so a value the user already set, whatever it is, stays.
    env::set_default("PROMPT_TOOLKIT_NO_CPR", nb::str("1"));
}

nb::object load_prompt_line_components() {
    configure_prompt_toolkit_runtime();
    nb::dict parts;
    nb::object style_class;
    try {
        // The key field is empty because import_name reads only module and attr.
        parts["PromptSession"] = import_name({"", "prompt_toolkit", "PromptSession"});
        nb::module_ completion = nb::module_::import_("prompt_toolkit.completion");
        parts["Completer"] = completion.attr("Completer");
        parts["Completion"] = completion.attr("Completion");
        parts["patch_stdout"] = import_name({"", "prompt_toolkit.patch_stdout", "patch_stdout"});
        style_class = import_name(kStyle);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }
    // Built outside the try, so a failure in from_dict propagates instead of giving None.
    parts["style"] = style_from(style_class, kPromptStyle);
    return parts;
}

nb::object load_ask_components() {
    configure_prompt_toolkit_runtime();
    nb::dict parts;
    nb::object style_class;
    if (!import_form_classes(parts, &style_class)) return nb::none();
    parts["style"] = style_from(style_class, kAskStyle);
    return parts;
}

nb::object load_picker_components() {
    configure_prompt_toolkit_runtime();
    nb::dict parts;
    // Unlike load_ask_components, no "style" entry is added.
    if (!import_form_classes(parts, nullptr)) return nb::none();
    return parts;
}

}  // namespace cli::helm_desk
