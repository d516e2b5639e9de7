// The `.env` file: settings of this program kept beside its installation. It is looked for where
// python-dotenv's own search starts for a module, the folder of this module's file (the installed
// `cli` package), then each folder above it: a user install reaches the home folder, a project's
// virtual environment reaches the project. The working folder is never searched: a cloned
// repository or an unpacked archive brings a `.env` the user owns but did not write. A file found is
// still checked before it steers the run, read once, and only the program's own settings in it are
// applied; the process environment (which the package installer and the browser inherit) gets
// nothing else from it. PYTHON_DOTENV_DISABLED, python-dotenv's own switch, turns the file off.
//
// A `.env` in the working folder that sets a name the program reads is still never applied: one line
// says so, and where the program's settings go, since a user who put them there would otherwise see
// them ignored without a word.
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

// The settings a .env may set: the names this program reads, its own (ORVELO_*, HELM_DESK_*,
// USER_API_ROOT) and those it reads to decide how to show the run (NO_COLOR and the launcher's marks
// RUNNING_IN_FEISHU, RUNNING_IN_LARK, FEISHU_*, LARK_*). Proxies, certificates, the browser, the
// installer's variables and the host's (PYTHONPATH, HOME, TERM and the terminal's marks) are left to
// the environment: they steer other programs, or describe the terminal the run is in.
constexpr const char* kSettingPrefixes[] = {"ORVELO_", "HELM_DESK_", "FEISHU_", "LARK_"};
constexpr const char* kOtherSettings[] = {"USER_API_ROOT", "NO_COLOR", "RUNNING_IN_FEISHU", "RUNNING_IN_LARK"};

// python-dotenv 1.x's switch: PYTHON_DOTENV_DISABLED set to one of these, compared case-folded and
// untrimmed, turns every .env off.
constexpr const char* kDisablingValues[] = {"1", "true", "t", "yes", "y"};

// The search is done once per process, though both the entry and the configuration ask for it.
// Requires that the file's outcome does not change within the process: its place follows from the
// module's file alone.
bool g_searched = false;

bool is_program_setting(nb::handle name) {
    for (const char* prefix : kSettingPrefixes) {
        if (py::truthy(name.attr("startswith")(nb::str(prefix)))) return true;
    }
    for (const char* other : kOtherSettings) {
        if (name.equal(nb::str(other))) return true;
    }
    return false;
}

bool dotenv_disabled() {
    nb::object value = env::get("PYTHON_DOTENV_DISABLED");
    if (value.is_none()) return false;
    nb::object folded = value.attr("casefold")();
    for (const char* disabling : kDisablingValues) {
        if (folded.equal(nb::str(disabling))) return true;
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

[[noreturn]] void refuse_to_trust(nb::handle path, nb::handle why) {
    raise_instance(nb::handle(PyExc_OSError)(nb::str("{}: {}").format(path, why)));
}

void require_trusted(nb::handle path, nb::handle status) {
    nb::object why = user_home::why_untrusted(status);
    if (!why.is_none()) refuse_to_trust(path, why);
}

// A link named .env is another account's choice of file when that account owns the link, whatever
// the file it names: root's files, or one that ends every run. Raises OSError to refuse it.
void require_trusted_link_status(nb::handle path, nb::handle link_status) {
    nb::object why = user_home::why_foreign_owner(link_status);
    if (!why.is_none()) refuse_to_trust(path, nb::str("a link ") + why);
}

void require_trusted_link(nb::handle path) {
    nb::object status = py::import("os").attr("lstat")(path);
    if (py::truthy(py::import("stat").attr("S_ISLNK")(status.attr("st_mode"))))
        require_trusted_link_status(path, status);
}

// The folder python-dotenv's search starts from for a module: the folder of the module's file, made
// absolute without resolving links (os.path.abspath, as python-dotenv does), so a package reached
// through a linked folder is searched from where it was found. None when the module has no file.
nb::object search_start() {
    nb::handle module = own_module();
    nb::object file = module ? nb::getattr(module, "__file__", nb::none()) : nb::none();
    if (!py::is_str(file)) return nb::none();
    nb::handle path = py::import("os").attr("path");
    return path.attr("dirname")(path.attr("abspath")(file));
}

// The nearest `.env` from `folder` up to the root, or None. The walk is python-dotenv's: each
// parent is the absolute form of "<folder>/..", by name, not by resolving links. A folder of that
// name (often a virtual environment) is no settings file and the search goes past it; the search
// stops at a name that cannot be examined, which the reading then reports.
nb::object find_dotenv_from(nb::object folder) {
    nb::handle os = py::import("os");
    nb::object join = os.attr("path").attr("join");
    nb::object abspath = os.attr("path").attr("abspath");
    for (;;) {
        nb::object candidate = join(folder, nb::str(".env"));
        try {
            nb::object status = os.attr("stat")(candidate);
            if (!py::truthy(py::import("stat").attr("S_ISDIR")(status.attr("st_mode")))) return candidate;
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            if (!is_missing(e)) return candidate;
        }
        nb::object parent = abspath(join(folder, os.attr("pardir")));
        if (parent.equal(folder)) return nb::none();
        folder = parent;
    }
}

// Where the program's .env is looked for: the folder the search starts from (None when this module
// has no file) and the file it stops at (None when there is none).
struct Search {
    nb::object start;
    nb::object found;
};

Search search() {
    Search s{search_start(), nb::none()};
    if (!s.start.is_none()) s.found = find_dotenv_from(s.start);
    return s;
}

// Whether `path` is the same file as `other`; false when either cannot be examined.
bool same_file(nb::handle path, nb::handle other) {
    try {
        return py::truthy(py::import("os").attr("path").attr("samefile")(path, other));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// Whether `folder` is one the search walks through from `start` (by name, as it walks), compared
// as the same folder, so that a working folder reached by another name is recognised.
bool on_search_path(nb::handle start, nb::handle folder) {
    nb::handle os = py::import("os");
    nb::object join = os.attr("path").attr("join");
    nb::object abspath = os.attr("path").attr("abspath");
    for (nb::object at = nb::borrow(start);;) {
        if (same_file(at, folder)) return true;
        nb::object parent = abspath(join(at, os.attr("pardir")));
        if (parent.equal(at)) return false;
        at = parent;
    }
}

// The home folder when the search walks through it (a user install, an environment of its own
// under the home folder), else None.
nb::object home_on_search_path(nb::handle start) {
    nb::object home;
    try {
        home = user_home::home_folder();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();  // no home folder to tell of
    }
    return on_search_path(start, home) ? home : nb::none();
}

// The place named to the user for the program's settings: the file the search stops at, else the
// folder it starts from; the home folder's .env first when the search reaches it, since the folders
// below it on the way belong to the installer.
nb::str place_of(const Search& s) {
    if (!s.found.is_none()) return nb::borrow<nb::str>(py::str(s.found));
    nb::str folders = nb::str("a .env in {} or a folder above it").format(s.start);
    nb::object home = home_on_search_path(s.start);
    if (home.is_none()) return folders;
    return nb::str("{} (or {})").format(home / nb::str(".env"), folders);
}

// The text of `path`, or None when the file is not to be used (said on standard error). Too large
// or not UTF-8 text (a NUL byte included) ends the run.
nb::object dotenv_text(nb::handle path) {
    nb::bytes data;
    try {
        require_trusted_link(path);  // said before the target's faults; decided again on the link that is read
        data = user_files::read_regular_file(path, kMaxDotenvBytes, require_trusted, require_trusted_link_status);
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

// The UTF-8 size of `text` (a name's value from the environment may hold lone surrogates, which
// stand for the bytes they escape).
std::size_t utf8_size(nb::handle text) {
    if (PyUnicode_IS_ASCII(text.ptr())) return py::len(text);
    return py::len(text.attr("encode")("utf-8", "surrogateescape"));
}

// The file's settings in order, read by python-dotenv with its `${NAME}` expansion: a set variable
// wins over the file, and a name set earlier in the file is seen by the lines after it. Each
// expansion looks names up where they are (never in a copy of the environment), so the cost is
// linear in the file's lines. The expanded values together are held to the file's own limit, as
// each is built: a few lines that each double a value would otherwise grow without bound, and so
// would many lines that each copy a large one.
nb::dict dotenv_settings(nb::handle path, nb::handle text) {
    nb::object stream = py::import("io").attr("StringIO")(text, nb::none());  // universal newlines, as open()
    nb::object pairs = py::import("dotenv.main").attr("DotEnv")(nb::none(), nb::arg("stream") = stream).attr("parse")();
    nb::object parse_variables = py::import("dotenv.variables").attr("parse_variables");
    nb::dict settings;
    nb::object lookup = py::import("collections").attr("ChainMap")(py::import("os").attr("environ"), settings);
    nb::str empty = nb::str("");
    std::size_t expanded_bytes = 0;
    for (nb::handle pair : pairs) {
        nb::object name = pair[0];
        nb::object value = pair[1];
        // Only "${" starts an expansion: any other value is its own result.
        if (!value.is_none() && py::truthy(value.attr("__contains__")(nb::str("${")))) {
            nb::list parts;
            for (nb::handle atom : parse_variables(value)) {
                nb::object part = atom.attr("resolve")(lookup);
                expanded_bytes += utf8_size(part);
                if (expanded_bytes > kMaxDotenvBytes)
                    refuse_to_load(path, nb::str("its values grow larger than {} KiB once expanded, the most a .env "
                                                 "file may hold")
                                             .format(kMaxDotenvKiB));
                parts.append(part);
            }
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

// Whether the file at `path` sets a name the program reads. Only its names are looked at, nothing of
// it is applied, and it is read as the program's own file is: a regular file (a FIFO, a device or a
// link to one is never opened), up to the same size; one that cannot be read so sets nothing.
bool sets_program_setting(nb::handle path) {
    nb::object text;
    try {
        text = user_files::read_regular_file(path, kMaxDotenvBytes).attr("decode")("utf-8", "replace");
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    nb::object stream = py::import("io").attr("StringIO")(text, nb::none());  // universal newlines, as open()
    for (nb::handle binding : py::import("dotenv.parser").attr("parse_stream")(stream)) {
        nb::object name = binding.attr("key");
        if (!name.is_none() && !binding.attr("value").is_none() && is_program_setting(name)) return true;
    }
    return false;
}

// The working folder's .env, when it is not the file the search found and sets a name the program
// reads: one line that it is not read and where the program's settings go. Never its values.
void point_away_from_working_folder(const Search& s) {
    nb::handle os = py::import("os");
    nb::object folder;
    try {
        folder = os.attr("getcwd")();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return;  // a working folder that is gone has no file
    }
    nb::object path = os.attr("path").attr("join")(folder, nb::str(".env"));
    if (!s.found.is_none() && same_file(path, s.found)) return;
    if (!sets_program_setting(path)) return;
    // On the search path, the file lies beyond the one the search stopped at.
    const char* why = on_search_path(s.start, folder) ? "a .env nearer the program comes first"
                                                      : "the working folder is never searched";
    console_io::warn(
        nb::str("{} is not read ({}): the program's settings go in {}").format(path, nb::str(why), place_of(s)));
}

void say_search(const Search& s, bool used) {
    if (s.found.is_none()) {
        console_io::print_line(
            nb::str("debug: no .env file found from {} upward").format(text::strip_control(s.start)));
        return;
    }
    console_io::print_line(
        nb::str("debug: .env file {}: {} (searched from {} upward)")
            .format(nb::str(used ? "used" : "skipped"), text::strip_control(s.found), text::strip_control(s.start)));
}

}  // namespace

void load_dotenv_beside_package(bool debug) {
    if (g_searched) return;
    g_searched = true;
    if (dotenv_disabled()) {
        if (debug) console_io::print_line("debug: no .env file read: PYTHON_DOTENV_DISABLED is set");
        return;
    }
    Search s = search();
    if (s.start.is_none()) {
        if (debug) console_io::print_line("debug: no .env file searched for: the program's module has no file");
        return;
    }
    bool used = false;
    if (!s.found.is_none()) {
        nb::object text = dotenv_text(s.found);
        if (!text.is_none()) {
            apply_program_settings(dotenv_settings(s.found, text));
            used = true;
        }
    }
    if (debug) say_search(s, used);
    point_away_from_working_folder(s);
}

nb::object dotenv_place() {
    if (dotenv_disabled()) return nb::none();
    Search s = search();
    if (s.start.is_none()) return nb::none();
    return place_of(s);
}

}  // namespace cli::helm_desk
