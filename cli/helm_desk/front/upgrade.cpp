// Self-upgrade: the host's package installer, as child processes, reinstalls this package from the
// wheel server. The running process keeps its code; the new version applies at the next start.
//
// Asked for our package by name, the installer would also look on the package index, where anyone
// may publish a higher version under our name; so our package comes only from the wheel server, in
// three runs of the installer, each with the process's environment as it is:
//  1. fetch: our package alone (no index, no dependencies) from the wheel server into a private
//     folder. A server that cannot be reached or holds no orvelo_cli fails the upgrade here.
//  2. install: our package from that folder alone (no index, no dependencies), as an upgrade, so
//     the installer compares the fetched version with the installed one and keeps an installed
//     version that is the same or newer: an upgrade never goes back to an older version.
//  3. dependencies: our package by name with the wheel server as an extra source, not as an
//     upgrade. The installed orvelo_cli satisfies that requirement, so the index is not asked for
//     it; only its dependencies that are missing or unsatisfied are installed, from the index and
//     the wheel server as usual.
#include <initializer_list>
#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"

namespace cli::helm_desk {

namespace {

nb::str trimmed_stream(nb::handle captured) {
    return captured.is_none() ? nb::str("") : py::strip(captured);
}

// Runs "<host interpreter> -m pip <arguments>" with its output captured and its standard input the
// program's own, and waits for it. A status other than 0 raises RuntimeError with the installer's
// message: its standard error, else its standard output, trimmed.
void run_pip(nb::handle arguments) {
    nb::list command;
    command.append(py::import("sys").attr("executable"));
    command.append(nb::str("-m"));
    command.append(nb::str("pip"));
    command.attr("extend")(arguments);
    nb::handle subprocess = py::import("subprocess");
    nb::object done = subprocess.attr("run")(command, nb::arg("stdout") = subprocess.attr("PIPE"),
                                             nb::arg("stderr") = subprocess.attr("PIPE"), nb::arg("text") = true,
                                             nb::arg("errors") = "replace");
    if (nb::cast<long long>(done.attr("returncode")) != 0) {
        nb::str failure = trimmed_stream(done.attr("stderr"));
        if (py::len(failure) == 0) failure = trimmed_stream(done.attr("stdout"));
        if (py::len(failure) == 0) failure = nb::str("pip install failed");
        raise(PyExc_RuntimeError, py::utf8(failure));
    }
}

nb::list words(std::initializer_list<const char*> fixed) {
    nb::list out;
    for (const char* word : fixed) out.append(nb::str(word));
    return out;
}

// Step 1: fetches our package from the wheel server alone into `folder`.
void fetch_from_wheel_server(nb::handle wheel_server_url, nb::handle package, nb::handle folder) {
    nb::list arguments = words({"download", "--no-deps", "--no-index", "--no-cache-dir", "--find-links"});
    arguments.append(wheel_server_url);
    arguments.append(nb::str("--dest"));
    arguments.append(folder);
    arguments.append(package);
    run_pip(arguments);
    if (py::len(py::import("os").attr("listdir")(folder)) != 1) {
        raise(PyExc_RuntimeError, "the wheel server gave no single " + std::string(kPackageName) + " file");
    }
}

// Step 2: installs our package from `folder` alone unless the installed one is the same or newer.
void install_unless_installed_is_as_new(nb::handle package, nb::handle folder) {
    nb::list arguments = words({"install", "--upgrade", "--no-index", "--no-deps", "--no-cache-dir", "--find-links"});
    arguments.append(folder);
    arguments.append(package);
    run_pip(arguments);
}

// Step 3: installs the missing or unsatisfied dependencies of the installed package.
void install_dependencies(nb::handle wheel_server_url, nb::handle package) {
    nb::list arguments = words({"install", "--no-cache-dir", "--find-links"});
    arguments.append(wheel_server_url);
    arguments.append(package);
    run_pip(arguments);
}

}  // namespace

void self_upgrade(nb::handle wheel_server_url, nb::handle console) {
    nb::object package = nb::str(kPackageName);
    console.attr("print")(nb::str("[cyan]Upgrading ") + text::markup_safe(package) + nb::str(" from[/cyan] [bold]") +
                          text::markup_safe(wheel_server_url) + nb::str("[/bold]"));
    // Owner-only (mkdtemp): no other account can swap the file between the fetch and the install.
    nb::object folder =
        py::import("tempfile")
            .attr("TemporaryDirectory")(nb::arg("prefix") = "orvelo-upgrade-", nb::arg("ignore_cleanup_errors") = true);
    try {
        fetch_from_wheel_server(wheel_server_url, package, folder.attr("name"));
        install_unless_installed_is_as_new(package, folder.attr("name"));
        install_dependencies(wheel_server_url, package);
    } catch (...) {
        try {
            folder.attr("cleanup")();
        } catch (nb::python_error&) {
            // The installer's failure (or a Ctrl+C) is what the caller needs to hear about.
        }
        throw;
    }
    folder.attr("cleanup")();
    console.attr("print")("[bold green]Upgrade complete.[/bold green]");
    console.attr("print")("[dim]Restart the CLI to use the newest version.[/dim]");
}

}  // namespace cli::helm_desk
