// Run-mode decisions: prompt shell, non-interactive, plain output, idle finish, hidden session
// details, render profile, and the rule that recognises an OpenClaw caller relaying Feishu/Lark.
#include <cmath>

#include "cli/common/env.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/recursion_guard.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

// Dictionary keys checked case-insensitively: the key is lowercased before matching, so "Platform"
// counts too, and its lowercased value must be one of kChannelValues.
constexpr const char* kChannelKeys[] = {"channel", "source_channel", "platform", "source_platform"};
constexpr const char* kChannelValues[] = {"feishu", "lark", "openclaw_feishu"};
// For these keys the lowercased value must equal "openclaw" exactly, not merely contain it.
constexpr const char* kSourceKeys[] = {"source", "client", "platform_name"};
// Checked by exact name before the prefix scan in should_hide_session_details; an empty value does
// not count.
constexpr const char* kFeishuLarkVariables[] = {"RUNNING_IN_FEISHU", "RUNNING_IN_LARK", "FEISHU_APP_ID",
                                                "LARK_APP_ID",       "FEISHU_WEBHOOK",  "LARK_WEBHOOK"};

// Exact, case-sensitive equality with each word, so callers lowercase the text first; the handle
// is borrowed as a str, so it must already be a string.
template <size_t N>
bool one_of(nb::handle text, const char* const (&words)[N]) {
    for (const char* word : words) {
        if (nb::borrow<nb::str>(text).equal(nb::str(word))) return true;
    }
    return false;
}

// A missing attribute reads as false, so argument objects without that flag still work.
bool attr_or_false(nb::handle args, const char* name) { return py::truthy(nb::getattr(args, name, nb::bool_(false))); }

}  // namespace

// Recursive search: a string matches by substring, a dict by its keys and values at any depth, a
// list or tuple by any element, and any other type never matches. Example: {"meta": {"Platform":
// "LARK"}} matches through the nested dict.
bool config_indicates_openclaw_feishu(nb::handle payload) {
    if (payload.is_none()) return false;
    RecursionGuard guard(" while inspecting the query configuration");
    if (py::is_str(payload)) {
        nb::str text = py::lower(payload);
        // In a string, "openclaw" matches only together with one of these words, as in "openclaw
        // via lark"; "channel:feishu" also matches on its own.
        bool relayed = text_contains(text, "feishu") || text_contains(text, "lark") || text_contains(text, "channel");
        if (text_contains(text, "openclaw") && relayed) return true;
        return text_contains(text, "channel:feishu");
    }
    if (py::is_dict(payload)) {
        nb::list items = nb::list(payload.attr("items")());
        for (nb::handle item : items) {
            nb::handle key = item[0];
            nb::handle value = item[1];
            nb::str k = py::lower(key);
            if (one_of(k, kChannelKeys) && one_of(py::lower(value), kChannelValues)) return true;
            if (one_of(k, kSourceKeys) && py::lower(value).equal(nb::str("openclaw"))) return true;
            // A key that does not match still lets its value be searched, which is how nested
            // configurations are reached.
            if (config_indicates_openclaw_feishu(value)) return true;
        }
        return false;
    }
    // Raw type checks, so other iterables such as sets are never searched.
    if (PyList_Check(payload.ptr()) || PyTuple_Check(payload.ptr())) {
        nb::list items = nb::list(payload);
        for (nb::handle item : items) {
            if (config_indicates_openclaw_feishu(item)) return true;
        }
    }
    return false;
}

// The first signal found is enough; the checks run from the explicit flag through to a scan of the
// whole environment.
bool should_hide_session_details(nb::handle args, nb::handle config_payload) {
    if (py::truthy(args.attr("hide_session_details"))) return true;
    if (is_truthy_env(env::get("HELM_DESK_HIDE_SESSION_DETAILS"))) return true;
    if (config_indicates_openclaw_feishu(config_payload)) return true;
    for (const char* name : kFeishuLarkVariables) {
        if (py::truthy(env::get(name))) return true;
    }
    // Any other FEISHU_*/LARK_* variable; Windows environment names are case-insensitive.
    bool windows = nb::cast<bool>(seams::is_windows_runtime());
    nb::list items = nb::list(py::import("os").attr("environ").attr("items")());
    for (nb::handle item : items) {
        nb::str name = nb::borrow<nb::str>(item[0]);
        // Uppercasing on Windows lets "feishu_x" match; elsewhere the prefix test is
        // case-sensitive.
        if (windows) name = nb::str(name.attr("upper")());
        bool prefixed = py::truthy(name.attr("startswith")(nb::make_tuple("FEISHU_", "LARK_")));
        // A prefixed variable with an empty value does not count.
        if (prefixed && py::truthy(item[1])) return true;
    }
    return false;
}

// The disabling variable outranks both the flag and the enabling variable; without an override,
// the shell needs interactive stdin, ANSI and Unicode output, and loadable prompt toolkit
// components.
bool should_use_prompt_shell(nb::handle args) {
    if (is_truthy_env(env::get("ORVELO_DISABLE_PROMPT_SHELL"))) return false;
    if (attr_or_false(args, "prompt_shell")) return true;
    if (is_truthy_env(env::get("ORVELO_ENABLE_PROMPT_SHELL"))) return true;
    if (!py::truthy(seams::stdin_is_interactive()) || !py::truthy(seams::stdout_supports_ansi()) ||
        !py::truthy(seams::stdout_supports_unicode()))
        return false;
    return !seams::load_prompt_toolkit_components().is_none();
}

bool is_one_shot_query(nb::handle args) {
    // An absent query, or one that clean_optional_str turns into None, is not one-shot.
    return !clean_optional_str(nb::getattr(args, "query", nb::none())).is_none();
}

bool should_use_non_interactive(nb::handle args, nb::handle config_payload) {
    if (py::truthy(args.attr("non_interactive"))) return true;
    if (is_one_shot_query(args)) return true;
    if (config_indicates_openclaw_feishu(config_payload)) return true;
    return !py::truthy(seams::stdin_is_interactive());
}

bool should_use_plain_output(nb::handle args, nb::handle config_payload) {
    if (py::truthy(args.attr("plain_output"))) return true;
    if (config_indicates_openclaw_feishu(config_payload)) return true;
    if (!py::truthy(seams::stdout_supports_unicode())) return true;
    nb::object out = sys_stream_or_none("stdout");
    // A missing stdout stream also means plain output.
    if (out.is_none()) return true;
    try {
        return !py::truthy(out.attr("isatty")());
    } catch (nb::python_error& e) {
        // Only ordinary host errors from isatty mean plain output; any other error propagates.
        if (!is_ordinary(e)) throw;
        return true;
    }
}

// The second parameter is ignored; None, zero and negative values give 0.0, so -3 gives 0.0 and 2
// gives 2.0.
double resolve_idle_finish_seconds(nb::handle args, bool /*non_interactive: accepted, no effect*/) {
    nb::object value = args.attr("idle_finish_seconds");
    if (value.is_none()) return 0.0;
    // Converted with Python's float(), so a numeric string such as "2.5" is accepted and a
    // non-numeric one raises.
    double seconds = nb::cast<double>(nb::borrow(py::import("builtins")).attr("float")(value));
    return seconds > 0 ? seconds : 0.0;  // NaN compares false: off
}

nb::object resolve_render_profile(bool plain_output) {
    // Plain output selects the IM render profile; otherwise the terminal profile is used.
    return plain_output ? siblings::render_profile_im.get() : siblings::render_profile_terminal.get();
}

}  // namespace cli::helm_desk
