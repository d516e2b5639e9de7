// The command line (the host's argparse, so prefix matching, usage errors and exit statuses are
// the standard ones) and the program entry `main`.
#include <string_view>

#include "cli/common/console_io.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/main_thread_signals.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/common/user_home.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/front/internal.hpp"
#include "cli/helm_desk/front/process_end.hpp"

namespace cli::helm_desk {

namespace {

struct RunOption {
    const char* flag;
    enum Kind { Text, Append, Int, Float, Switch } kind;
    const char* help;
};

// The run options, in declaration order. Each has one long form only.
const RunOption kRunOptions[] = {
    {"--url", RunOption::Text, "WebSocket endpoint URL."},
    {"--token", RunOption::Text, "Auth token. If omitted, ORVELO_AUTH_TOKEN is used."},
    {"--user-id", RunOption::Text, "User ID."},
    {"--thread-id", RunOption::Text, "Thread ID. If omitted, a new websocket session is created."},
    {"--language", RunOption::Text, "Language code (e.g. en, zh-CN, ja)."},
    {"--config", RunOption::Text,
     "Config object sent in query payload. Accepts JSON like '{\"durudodu_account\":\"123\"}' or "
     "PowerShell-friendly object text like \"{durudodu_account:123}\"."},
    {"--system-prompt", RunOption::Text, "Optional system_prompt sent in query payload."},
    {"--query", RunOption::Text, "One-shot mode: send one query and exit after complete."},
    {"--scenario", RunOption::Text, "Optional scenario sent in query payload (defaults to \"general\")."},
    {"--file-api-url", RunOption::Text, "File API base URL used to upload local attachments."},
    {"--attachment", RunOption::Append, "Local file path to upload and attach (repeat for multiple files)."},
    {"--attachments", RunOption::Text, "Comma-separated local file paths, e.g. --attachments file1,file2"},
    {"--timeout", RunOption::Int, "One-shot mode timeout in seconds (default: 1000000)."},
    {"--debug", RunOption::Switch, "Print raw websocket messages for both send and receive."},
    {"--hide-session-details", RunOption::Switch, "Hide endpoint/user_id/thread_id in the session banner."},
    {"--non-interactive", RunOption::Switch, "Auto-answer prompts instead of reading stdin."},
    {"--plain-output", RunOption::Switch, "Disable animated/rich-heavy output for subprocess or IM usage."},
    {"--prompt-shell", RunOption::Switch, "Enable the experimental prompt_toolkit shell for interactive mode."},
    {"--default-freeform-answer", RunOption::Text,
     "Fallback answer used for freeform AskUserQuestion prompts in non-interactive mode."},
    {"--idle-finish-seconds", RunOption::Float,
     "Optional idle-finish shortcut for one-shot mode. By default the CLI waits for complete or timeout."},
    {"--wheel-server-url", RunOption::Text, "Base URL for wheel server used by self-upgrade."},
    {"--upgrade", RunOption::Switch, "Upgrade CLI from wheel server and exit."},
};

// "orvelo " and the release tag, else the version the build compiled in: a constant, so --version
// reads no package metadata (importing that machinery was a fifth of start-up).
nb::object version_text() {
    const char* label = kCliReleaseTag[0] != '\0' ? kCliReleaseTag : build_version();
    return nb::str("orvelo ") + nb::str(label);
}

// Bytes on the command line that are not UTF-8 arrive as lone surrogates. Such a value can be sent
// to no service, so it is a usage error naming its option, before anything starts. Paths
// (--attachment, --attachments) are exempt: the file system takes any bytes.
nb::object utf8_text(nb::str value) {
    try {
        value.attr("encode")("utf-8");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        raise_instance(py::import("argparse").attr("ArgumentTypeError")("the value is not valid UTF-8 text"));
    }
    return value;
}

bool is_path_option(const RunOption& option) { return std::string_view(option.flag).starts_with("--attachment"); }

constexpr int kInterruptedStatus = 130;

// Runs the session `run_cli(args)` on a fresh event loop, then cancels what is left, undoes what a
// step still running on a worker thread made (the installer of /upgrade, which the pool would
// otherwise wait for: process_end.hpp), shuts the worker pool down and closes the loop. Unlike
// asyncio.run this installs no SIGINT handler of its own: that handler only cancels the task, which
// cannot take effect while start-up blocks the loop thread (a browser login waits up to minutes),
// so Ctrl+C there would be ignored. With the host's default handler the interrupt is raised where
// the thread waits and ends the run at once. A Ctrl+C before the loop has taken the session's
// coroutine (asyncio loads first) leaves no coroutine behind that was never awaited.
void run_to_completion(nb::handle args) {
    nb::handle asyncio = py::import("asyncio");
    nb::object loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(loop);
    // The pool's threads start on a submit, wherever it comes from: each blocks the terminating
    // signals first, as every thread the program starts does.
    loop.attr("set_default_executor")(
        py::import("concurrent.futures")
            .attr("ThreadPoolExecutor")(nb::arg("thread_name_prefix") = "asyncio",
                                        nb::arg("initializer") = block_signals_left_to_main()));
    auto close_loop = [&] {
        nb::list pending = nb::list(asyncio.attr("all_tasks")(loop));
        for (nb::handle task : pending) task.attr("cancel")();
        if (py::len(pending) > 0) {
            loop.attr("run_until_complete")(
                asyncio.attr("gather")(*nb::tuple(pending), nb::arg("return_exceptions") = true));
        }
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        undo_unfinished_steps(false);
        loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
        asyncio.attr("set_event_loop")(nb::none());
        loop.attr("close")();
    };
    nb::object session = seams::run_cli(args);
    nb::object task;
    try {
        task = loop.attr("create_task")(session);
        loop.attr("run_until_complete")(task);
    } catch (nb::python_error&) {
        if (!task.is_valid()) session.attr("close")();  // never started: closing it silences the warning
        close_loop();
        throw;
    }
    close_loop();
}

}  // namespace

void add_run_arguments(nb::handle parser) {
    nb::handle builtins = py::import("builtins");
    nb::object add = parser.attr("add_argument");
    nb::object text_type = nb::cpp_function(&utf8_text, nb::name("text"), nb::arg("value"));
    for (const RunOption& option : kRunOptions) {
        nb::str help = nb::str(option.help);
        switch (option.kind) {
            case RunOption::Text:
                if (is_path_option(option))
                    add(option.flag, nb::arg("help") = help);
                else
                    add(option.flag, nb::arg("type") = text_type, nb::arg("help") = help);
                break;
            case RunOption::Append: add(option.flag, nb::arg("action") = "append", nb::arg("help") = help); break;
            case RunOption::Int:
                add(option.flag, nb::arg("type") = builtins.attr("int"), nb::arg("default") = kDefaultTimeoutSeconds,
                    nb::arg("help") = help);
                break;
            case RunOption::Float:
                add(option.flag, nb::arg("type") = builtins.attr("float"), nb::arg("help") = help);
                break;
            case RunOption::Switch: add(option.flag, nb::arg("action") = "store_true", nb::arg("help") = help); break;
        }
    }
}

nb::object parse_args(nb::handle argv) {
    nb::handle argparse = py::import("argparse");
    nb::object parser =
        argparse.attr("ArgumentParser")(nb::arg("description") = "Orvelo Relay CLI for websocket streaming messages.");
    parser.attr("add_argument")("-v", "--version", nb::arg("action") = nb::str("version"),
                                nb::arg("version") = version_text());
    nb::object commands = parser.attr("add_subparsers")(nb::arg("dest") = "command");
    commands.attr("add_parser")("login", nb::arg("help") = "Log in via browser OAuth flow.");
    commands.attr("add_parser")("logout", nb::arg("help") = "Clear saved OAuth tokens and log out.");
    nb::object run = commands.attr("add_parser")("run", nb::arg("help") = "Start an agent session (default).");
    add_run_arguments(run);
    add_run_arguments(parser);
    nb::object args = parser.attr("parse_args")(argv);
    if (args.attr("command").is_none()) args.attr("command") = "run";
    return args;
}

namespace {

void run_command() {
    seams::initialize_console_runtime();
    nb::object args = parse_args(nb::none());
    user_home::warn_if_config_folder_untrusted();
    nb::object command = args.attr("command");
    bool login = command.equal(nb::str("login"));
    if (login || command.equal(nb::str("logout"))) {
        try {
            if (login) {
                bool debug = py::truthy(nb::getattr(args, "debug", nb::bool_(false)));
                handle_login_command(debug);
            } else {
                handle_logout_command();
            }
        } catch (nb::python_error& e) {
            // Ctrl+C while the login waits for the browser: the user's own choice, so no traceback;
            // the conventional status of an interrupted command.
            if (e.matches(PyExc_KeyboardInterrupt)) raise_instance(nb::handle(PyExc_SystemExit)(kInterruptedStatus));
            // Settings or credentials-file failures the commands leave to us: one line, status 1.
            if (!is_ordinary(e)) throw;
            // An unconfigured address gets the same line as at a run's start.
            show_failure_line(nb::str("orvelo ") + nb::str(command) + nb::str(": "), e.value());
            raise_instance(nb::handle(PyExc_SystemExit)(1));
        }
        return;
    }
    try {
        // `.env` is loaded before the session makes any decision that reads the environment. It
        // belongs to the run: a Ctrl+C here ends the program quietly like one during the session.
        // A file the run cannot use ends it with one line naming the file.
        try {
            load_dotenv_beside_package(py::truthy(nb::getattr(args, "debug", nb::bool_(false))));
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            show_failure_line(nb::str("orvelo: "), e.value());
            raise_instance(nb::handle(PyExc_SystemExit)(1));
        }
        nb::list replaced_handlers = install_terminating_signal_handlers();
        try {
            run_to_completion(args);
        } catch (nb::python_error&) {
            restore_signal_handlers(replaced_handlers);
            throw;
        }
        restore_signal_handlers(replaced_handlers);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) return;
        // Last resort for a fault the session did not handle: one line and status 1 instead of a
        // traceback; --debug keeps the traceback for whoever investigates.
        if (!is_ordinary(e) || py::truthy(nb::getattr(args, "debug", nb::bool_(false)))) throw;
        console_io::write_err("orvelo: unexpected error: " + py::utf8(text::strip_control(error_text(e))) + "\n");
        raise_instance(nb::handle(PyExc_SystemExit)(1));
    }
}

}  // namespace

// A Ctrl+C that the command does not take itself (while the console is set up and the command line
// read) ends the program as an interrupted one, unreported (process_end.hpp). The status the command
// ends with is the process's, whatever becomes of the output still to be flushed.
void main_entry() {
    try {
        with_interrupts_unreported(run_command);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_SystemExit)) throw;
        flush_output_keeping_status();
        throw;
    }
    flush_output_keeping_status();
}

}  // namespace cli::helm_desk
