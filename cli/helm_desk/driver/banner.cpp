/*
 * Decides whether the interactive shell shows its banner, and draws it through the renderer. It
 * also finds the git branch of a folder by running a git found only through absolute PATH entries.
 * detect_git_branch turns every ordinary failure into "-", so callers always get a str.
 * bind_banner exposes all three to Python under underscore names, applying Python truthiness to
 * the flag arguments.
 */
#include "cli/helm_desk/driver/banner.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/helm_desk/driver/text.hpp"
#include "cli/helm_desk/front/front.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

// The banner is skipped in non-interactive runs, and also when is_one_shot_query says `args` ask
// for a single query.
bool should_render_shell_banner(nb::handle args, bool non_interactive) {
    if (non_interactive) return false;
    return !is_one_shot_query(args);
}

// Only forwards keyword arguments; render_banner decides what is shown from them.
void render_shell_banner(nb::handle renderer, bool show_banner, nb::handle endpoint, nb::handle user_id,
                         nb::handle thread_id, nb::handle language, bool hide_session_details) {
    if (!show_banner) return;
    renderer.attr("render_banner")("endpoint"_a = endpoint, "user_id"_a = user_id, "thread_id"_a = thread_id,
                                   "language"_a = language, "hide_session_details"_a = hide_session_details);
}

namespace {
// The git program from the PATH entries alone: empty and relative entries (which would mean the
// current folder) are skipped, so a `git` planted in the work tree is never run.
nb::object find_git_on_path() {
    nb::handle os = py::import("os");
    nb::handle os_path = os.attr("path");
    nb::object path_value = os.attr("environ").attr("get")("PATH", "");
    nb::list names;
#ifdef _WIN32
    // On Windows each PATHEXT extension gives a candidate name, lowered. With the default value,
    // git.com, git.exe, git.bat and git.cmd are tried in that order inside each folder.
    nb::object exts = os.attr("environ").attr("get")("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    for (nb::handle ext : exts.attr("split")(";"))
        if (py::truthy(ext)) names.append(join_text({nb::str("git"), py::lower(ext)}));
#else
    names.append(nb::str("git"));
#endif
    // Folders are tried in PATH order and the first executable regular file wins; isfile rules out
    // a folder named git.
    for (nb::handle entry : path_value.attr("split")(os.attr("pathsep"))) {
        if (!py::truthy(entry) || !py::truthy(os_path.attr("isabs")(entry))) continue;
        for (nb::handle name : names) {
            nb::object candidate = os_path.attr("join")(entry, name);
            if (py::truthy(os_path.attr("isfile")(candidate)) &&
                py::truthy(os.attr("access")(candidate, os.attr("X_OK"))))
                return candidate;
        }
    }
    return nb::none();
}
}  // namespace

nb::str detect_git_branch(nb::handle cwd) {
    // The type check comes before the try, so a wrong `cwd` raises TypeError instead of turning
    // into "-".
    if (!py::is_str(cwd) && !nb::isinstance(cwd, py::import("os").attr("PathLike")))
        raise(PyExc_TypeError, "cwd must be a path");
    try {
        nb::object git = find_git_on_path();
        if (git.is_none()) return nb::str("-");
        nb::handle subprocess = py::import("subprocess");
        nb::list argv;
        argv.append(git);
        argv.append("rev-parse");
        argv.append("--abbrev-ref");
        argv.append("HEAD");
        // Runs without a shell and with stdin set to DEVNULL, so git cannot wait on the terminal.
        // After 2 seconds the run raises subprocess.TimeoutExpired, which the catch below turns
        // into "-".
        nb::object done = subprocess.attr("run")(argv, "cwd"_a = cwd, "capture_output"_a = true, "text"_a = true,
                                                 "timeout"_a = 2, "check"_a = false, "shell"_a = false,
                                                 "stdin"_a = subprocess.attr("DEVNULL"));
        // A nonzero exit, as outside a work tree, gives "-". A detached HEAD makes git print
        // "HEAD" and exit 0, so "HEAD" is returned.
        if (nb::cast<long long>(done.attr("returncode")) != 0) return nb::str("-");
        nb::object out = done.attr("stdout");
        nb::str branch = py::strip(out.is_none() ? nb::object(nb::str("")) : out);
        if (py::len(branch) == 0) return nb::str("-");
        return branch;
    } catch (nb::python_error& e) {
        // Only subclasses of Exception become "-"; KeyboardInterrupt and SystemExit still
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::str("-");
    }
}

void bind_banner(nb::module_& m) {
    // Each flag is reduced to a bool by Python truthiness, so any object is accepted for it.
    m.def(
        "_should_render_shell_banner",
        [](nb::object args, nb::object non_interactive) {
            return should_render_shell_banner(args, py::truthy(non_interactive));
        },
        "True when the interactive shell shows its banner.", nb::arg("args").none(), nb::kw_only(),
        nb::arg("non_interactive").none());
    m.def(
        "_render_shell_banner",
        [](nb::object renderer, nb::object show_banner, nb::object endpoint, nb::object user_id, nb::object thread_id,
           nb::object language, nb::object hide_session_details) {
            render_shell_banner(renderer, py::truthy(show_banner), endpoint, user_id, thread_id, language,
                                py::truthy(hide_session_details));
        },
        "Shows the shell banner through the renderer when `show_banner` is true.", nb::arg("renderer").none(),
        nb::kw_only(), nb::arg("show_banner").none(), nb::arg("endpoint").none(), nb::arg("user_id").none(),
        nb::arg("thread_id").none(), nb::arg("language").none(), nb::arg("hide_session_details").none());
    m.def(
        "_detect_git_branch", [](nb::object cwd) { return detect_git_branch(cwd); },
        "The git branch of `cwd`, or \"-\" when there is none.", nb::arg("cwd").none());
}

}  // namespace cli::helm_desk::driver
