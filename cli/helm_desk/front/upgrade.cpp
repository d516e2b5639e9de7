// Self-upgrade: the host's package installer, as child processes, reinstalls this package from the
// wheel server. The running process keeps its code; the new version applies at the next start.
//
// Asked for our package by name, the installer would also look on the package index, where anyone
// may publish a higher version under our name (also when it only checks an installed copy: a
// dependency it cannot find makes it look for other versions). So our package is never asked for
// by name where the index is a source, in up to three runs of the installer, each with the
// process's environment as it is but for its temporary folder (below):
//  1. fetch: our package alone (no index, no dependencies) from the wheel server into a private
//     folder. A server that cannot be reached or holds no orvelo_cli fails the upgrade here.
//  2. compare: a dry run of an upgrade from that folder alone, whose report lists what it would
//     install. The installer compares the versions and lists nothing when the installed one is the
//     same or newer: then nothing of ours changes, as with an up-to-date package, and an upgrade
//     never goes back to an older version.
//  3. install: that very file, as an upgrade with the wheel server as an extra source; its
//     dependencies resolve as usual (the index and the wheel server).
// Everything an upgrade writes, the installer's own temporary files included, goes in one private
// temporary folder, removed when the upgrade ends. A process that ends first (a signal, a double
// Ctrl+C, the session's end while /upgrade runs on a worker thread) stops the installer running and
// removes the folder (process_end.hpp): an upgrade leaves nothing behind.
#include <initializer_list>
#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/common/undo_guard.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"
#include "cli/helm_desk/front/process_end.hpp"

namespace cli::helm_desk {

namespace {

nb::str trimmed_stream(nb::handle captured) { return captured.is_none() ? nb::str("") : py::strip(captured); }

// Waits until `child` has ended, without waiting through the child object where the system allows
// it (POSIX): an ending may interrupt the child's own wait on the same thread, which holds the
// child's wait lock, so such a wait there would never return. The child is then reaped only when
// its wait lock is free (poll takes it without waiting); else its owner's wait reaps it as usual.
// One reaped already is not waited for: its process id may be another's by now.
nb::object exit_waiter(nb::handle child) {
    nb::handle os = py::import("os");
    if (!nb::hasattr(os, "waitid")) return child.attr("wait");
    nb::object waitid = os.attr("waitid");
    nb::object flags = os.attr("WEXITED") | os.attr("WNOWAIT");
    nb::object by_pid = os.attr("P_PID");
    nb::object kept = nb::borrow(child);
    return nb::cpp_function([waitid, by_pid, flags, kept] {
        if (!kept.attr("returncode").is_none()) return;
        waitid(by_pid, kept.attr("pid"), flags);
        kept.attr("poll")();
    });
}

// The calls that stop a running installer: killed, then waited for, so that it writes nothing more.
nb::list stopping(nb::handle child) {
    nb::list calls;
    calls.append(child.attr("kill"));
    calls.append(exit_waiter(child));
    return calls;
}

// Closes our ends of the child's output pipes. Only on the thread that reads them: closed from
// another one, a descriptor number might be reused while that thread still reads it.
void close_pipes(nb::handle child) {
    for (const char* name : {"stdout", "stderr"}) {
        nb::object pipe = child.attr(name);
        if (!pipe.is_none()) pipe.attr("close")();
    }
}

// Runs "<host interpreter> -m pip <arguments>" with its output captured, its standard input the
// program's own and its temporary files in `temp_folder`, and waits for it. A status other than 0
// raises RuntimeError with the installer's message: its standard error, else its standard output,
// trimmed. A wait that does not end so (a Ctrl+C, a signal's SystemExit) stops the installer first.
void run_pip(nb::handle arguments, nb::handle temp_folder) {
    nb::list command;
    command.append(py::import("sys").attr("executable"));
    command.append(nb::str("-m"));
    command.append(nb::str("pip"));
    command.attr("extend")(arguments);
    nb::object environment = py::import("os").attr("environ").attr("copy")();
    environment["TMPDIR"] = temp_folder;  // the first place the host's tempfile looks, on every system
    nb::handle subprocess = py::import("subprocess");
    nb::object child;
    UndoneAtProcessEnd running([&] {
        child = subprocess.attr("Popen")(command, nb::arg("stdout") = subprocess.attr("PIPE"),
                                         nb::arg("stderr") = subprocess.attr("PIPE"), nb::arg("text") = true,
                                         nb::arg("errors") = "replace", nb::arg("env") = environment);
        return stopping(child);
    });
    UndoGuard pipes_closed([&] { close_pipes(child); });  // before `running` stops the child
    nb::object output = child.attr("communicate")();
    if (nb::cast<long long>(child.attr("returncode")) != 0) {
        nb::str failure = trimmed_stream(output[1]);
        if (py::len(failure) == 0) failure = trimmed_stream(output[0]);
        if (py::len(failure) == 0) failure = nb::str("pip install failed");
        raise(PyExc_RuntimeError, py::utf8(failure));
    }
}

nb::list words(std::initializer_list<const char*> fixed) {
    nb::list out;
    for (const char* word : fixed) out.append(nb::str(word));
    return out;
}

nb::object path_in(nb::handle folder, nb::handle name) {
    return py::import("os").attr("path").attr("join")(folder, name);
}

// Step 1: fetches our package from the wheel server alone into `folder` and returns the file's path.
nb::object fetch_from_wheel_server(nb::handle wheel_server_url, nb::handle package, nb::handle folder,
                                   nb::handle temp_folder) {
    nb::list arguments = words({"download", "--no-deps", "--no-index", "--no-cache-dir", "--find-links"});
    arguments.append(wheel_server_url);
    arguments.append(nb::str("--dest"));
    arguments.append(folder);
    arguments.append(package);
    run_pip(arguments, temp_folder);
    nb::list fetched = nb::list(py::import("os").attr("listdir")(folder));
    if (py::len(fetched) != 1) {
        raise(PyExc_RuntimeError, "the wheel server gave no single " + std::string(kPackageName) + " file");
    }
    return path_in(folder, fetched[0]);
}

// Step 2: whether an upgrade would install anything (a missing package, or a newer version than the
// installed one) from the files of `folder` alone.
bool upgrade_would_install(nb::handle package, nb::handle folder, nb::handle report, nb::handle temp_folder) {
    nb::list arguments = words({"install", "--dry-run", "--report"});
    arguments.append(report);
    arguments.extend(words({"--upgrade", "--no-index", "--no-deps", "--no-cache-dir", "--find-links"}));
    arguments.append(folder);
    arguments.append(package);
    run_pip(arguments, temp_folder);
    nb::object text = py::import("pathlib").attr("Path")(report).attr("read_text")(nb::arg("encoding") = "utf-8");
    return py::len(json::loads(text)["install"]) != 0;
}

// Step 3: installs that file; its dependencies resolve from the index and the wheel server.
void install_file(nb::handle wheel_server_url, nb::handle file, nb::handle temp_folder) {
    nb::list arguments = words({"install", "--upgrade", "--no-cache-dir", "--find-links"});
    arguments.append(wheel_server_url);
    arguments.append(file);
    run_pip(arguments, temp_folder);
}

}  // namespace

void self_upgrade(nb::handle wheel_server_url, nb::handle console) {
    nb::object package = nb::str(kPackageName);
    console.attr("print")(nb::str("[cyan]Upgrading ") + text::markup_safe(package) + nb::str(" from[/cyan] [bold]") +
                          text::markup_safe(wheel_server_url) + nb::str("[/bold]"));
    {
        // Owner-only (mkdtemp): no other account can swap the file between the fetch and the install.
        nb::object folder;
        UndoneAtProcessEnd made([&] {
            folder = py::import("tempfile")
                         .attr("TemporaryDirectory")(nb::arg("prefix") = "orvelo-upgrade-",
                                                     nb::arg("ignore_cleanup_errors") = true);
            nb::list calls;
            calls.append(folder.attr("cleanup"));
            return calls;
        });
        nb::object temp = folder.attr("name");
        nb::object fetched = path_in(temp, nb::str("fetched"));
        nb::object file = fetch_from_wheel_server(wheel_server_url, package, fetched, temp);
        if (upgrade_would_install(package, fetched, path_in(temp, nb::str("report.json")), temp)) {
            install_file(wheel_server_url, file, temp);
        }
    }  // the folder removed, the upgrade done or not
    console.attr("print")("[bold green]Upgrade complete.[/bold green]");
    console.attr("print")("[dim]Restart the CLI to use the newest version.[/dim]");
}

}  // namespace cli::helm_desk
