// Self-upgrade: the host's package installer, as a child process, reinstalls this package from the
// wheel server. The running process keeps its code; the new version applies at the next start.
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

}  // namespace

void self_upgrade(nb::handle wheel_server_url, nb::handle console) {
    nb::object package = nb::str(kPackageName);
    nb::list command;
    command.append(py::import("sys").attr("executable"));
    for (const char* word : {"-m", "pip", "install", "--upgrade", "--no-cache-dir", "--find-links"})
        command.append(nb::str(word));
    command.append(wheel_server_url);
    command.append(package);

    console.attr("print")(nb::str("[cyan]Upgrading ") + text::markup_safe(package) + nb::str(" from[/cyan] [bold]") +
                          text::markup_safe(wheel_server_url) + nb::str("[/bold]"));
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
    console.attr("print")("[bold green]Upgrade complete.[/bold green]");
    console.attr("print")("[dim]Restart the CLI to use the newest version.[/dim]");
}

}  // namespace cli::helm_desk
