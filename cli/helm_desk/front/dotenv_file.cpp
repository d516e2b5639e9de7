// The `.env` file: settings of this program kept beside a project. A file found above the working
// folder may have been written by anyone, so it is checked before it steers the run, read once,
// and only the program's own settings in it are applied; the process environment (which the
// package installer and the browser inherit) gets nothing else from it.
#include <cstddef>

#include "cli/common/console_io.hpp"
#include "cli/common/env.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/common/user_files.hpp"
#include "cli/common/user_home.hpp"
#include "cli/helm_desk/front/front.hpp"

namespace cli::helm_desk {

namespace {

// The largest .env file read; a settings file is a few lines.
constexpr std::size_t kMaxDotenvKiB = 256;
constexpr std::size_t kMaxDotenvBytes = kMaxDotenvKiB * 1024;

// The settings a .env may set: the names this program reads. Proxies, certificates, the browser,
// the installer's and the host's own variables (PYTHONPATH, HOME) are left to the environment, and
// so are the terminal's (TERM, NO_COLOR) and the launcher's marks (FEISHU_*, LARK_*), which
// describe how the program was started rather than configure it.
constexpr const char* kSettingPrefixes[] = {"ORVELO_", "HELM_DESK_"};
constexpr const char* kOtherSettings[] = {"USER_API_ROOT"};

// The working folder whose search is done: a process reads its .env once, though both the entry
// and the configuration ask for it. Requires that the file's outcome for a folder does not change
// within the process (a later call from another folder searches again).
Kept g_searched_from;

bool is_program_setting(nb::handle name) {
    for (const char* prefix : kSettingPrefixes) {
        if (py::truthy(name.attr("startswith")(nb::str(prefix)))) return true;
    }
    for (const char* other : kOtherSettings) {
        if (name.equal(nb::str(other))) return true;
    }
    return false;
}

bool is_missing(const nb::python_error& e) {
    return e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError);
}

// A .env the run ends on: an OSError whose text names the file and the fault.
[[noreturn]] void refuse_to_load(nb::handle path, nb::handle why) {
    raise_instance(nb::handle(PyExc_OSError)(nb::str("cannot load {}: {}").format(path, why)));
}

void require_trusted(nb::handle path, nb::handle status) {
    nb::object why = user_home::why_untrusted(status);
    if (!why.is_none()) raise_instance(nb::handle(PyExc_OSError)(nb::str("{}: {}").format(path, why)));
}

// The nearest `.env` from `folder` up to the root, or None. A folder of that name (often a virtual
// environment) is no settings file and the search goes past it; a name that cannot be examined is
// skipped with a warning, and then no .env is used.
nb::object find_dotenv_from(nb::object folder) {
    nb::handle os = py::import("os");
    nb::object join = os.attr("path").attr("join");
    nb::object parent_of = os.attr("path").attr("dirname");
    for (;;) {
        nb::object candidate = join(folder, nb::str(".env"));
        try {
            nb::object status = os.attr("stat")(candidate);
            if (!py::truthy(py::import("stat").attr("S_ISDIR")(status.attr("st_mode")))) return candidate;
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            if (!is_missing(e)) {
                console_io::warn(nb::str("skipped .env file: ") + error_text(e));
                return nb::none();
            }
        }
        nb::object parent = parent_of(folder);
        if (parent.equal(folder)) return nb::none();
        folder = parent;
    }
}

// The text of `path`, or None when the file is not to be used (said on standard error). Too large
// or not UTF-8 text (a NUL byte included) ends the run.
nb::object dotenv_text(nb::handle path) {
    nb::bytes data;
    try {
        data = user_files::read_regular_file(path, kMaxDotenvBytes, require_trusted);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e) || !e.matches(PyExc_OSError)) throw;
        if (user_files::is_too_large(e))
            refuse_to_load(path, nb::str("larger than {} KiB, the most a .env file may hold").format(kMaxDotenvKiB));
        console_io::warn(nb::str("skipped .env file: ") + error_text(e));
        return nb::none();
    }
    if (py::truthy(data.attr("__contains__")(nb::bytes("\0", 1))))
        refuse_to_load(path, nb::str("it holds a NUL byte, so it is no text"));
    try {
        return data.attr("decode")("utf-8");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        refuse_to_load(path, error_text(e));
    }
}

// The file's settings in order, read by python-dotenv with its `${NAME}` expansion: a set variable
// wins over the file, and a name set earlier in the file is seen by the lines after it. Each
// expansion looks names up where they are (never in a copy of the environment), so the cost is
// linear in the file's lines.
nb::dict dotenv_settings(nb::handle text) {
    nb::object stream = py::import("io").attr("StringIO")(text, nb::none());  // universal newlines, as open()
    nb::object pairs = py::import("dotenv.main").attr("DotEnv")(nb::none(), nb::arg("stream") = stream).attr("parse")();
    nb::object parse_variables = py::import("dotenv.variables").attr("parse_variables");
    nb::dict settings;
    nb::object lookup = py::import("collections").attr("ChainMap")(py::import("os").attr("environ"), settings);
    nb::str empty = nb::str("");
    for (nb::handle pair : pairs) {
        nb::object name = pair[0];
        nb::object value = pair[1];
        // Only "${" starts an expansion: any other value is its own result.
        if (!value.is_none() && py::truthy(value.attr("__contains__")(nb::str("${")))) {
            nb::list parts;
            for (nb::handle atom : parse_variables(value)) parts.append(atom.attr("resolve")(lookup));
            value = empty.attr("join")(parts);
        }
        settings[name] = value;
    }
    return settings;
}

void apply_program_settings(nb::handle settings) {
    for (auto [name, value] : nb::borrow<nb::dict>(settings)) {
        if (!value.is_none() && is_program_setting(name)) env::set_default(name, value);
    }
}

}  // namespace

void load_dotenv_from_cwd(bool debug) {
    nb::object cwd;
    try {
        cwd = py::import("os").attr("getcwd")();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e) || !e.matches(PyExc_OSError)) throw;
        return;  // the working folder is gone: there is nothing to search
    }
    if (g_searched_from && g_searched_from.get().equal(cwd)) return;
    nb::object path = find_dotenv_from(cwd);
    if (!path.is_none()) {
        nb::object text = dotenv_text(path);
        if (!text.is_none()) {
            apply_program_settings(dotenv_settings(text));
            if (debug) console_io::print_line(nb::str("debug: .env file used: ") + text::strip_control(path));
        }
    }
    g_searched_from.keep(cwd);
}

}  // namespace cli::helm_desk
