/*
 * Parses and runs the interactive shell's slash commands. split_shell_command cuts a line into a
 * command and an argument, and handle_interactive_command dispatches the command to the helpers
 * here. The helpers act on the Python objects a CommandContext bundles: console and renderer for
 * output, client for reconnects and interrupts, pending_attachments as the queue of files, and
 * stop_event to leave. A command that reconnects calls before_reconnect first, then the client's
 * reconnect, then redraws the banner. bind_commands builds the context from keyword arguments.
 */
#include "cli/helm_desk/driver/commands.hpp"

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/common/text.hpp"
#include "cli/helm_desk/driver/banner.hpp"
#include "cli/helm_desk/driver/notices.hpp"
#include "cli/helm_desk/driver/text.hpp"
#include "cli/helm_desk/front/front.hpp"
#include "cli/helm_desk/ui/picker_flows.hpp"

namespace cli::helm_desk::driver {
using namespace nb::literals;

// Splits at the first single space only. "/attach  a b.txt" gives ("/attach", "a b.txt"), because
// the argument is trimmed afterwards. A leading space gives an empty command, so " /help" is not
// treated as a command.
std::pair<nb::str, nb::str> split_shell_command(nb::handle raw) {
    nb::str text = py::str(raw);
    nb::object parts = text.attr("split")(" ", 1);
    nb::str command = py::strip(parts[0]);
    nb::str argument = py::len(parts) > 1 ? py::strip(parts[1]) : nb::str("");
    return {command, argument};
}

bool is_leave_command(nb::handle raw) {
    nb::str command = split_shell_command(raw).first;
    // Both spellings stop the shell. Case matters, so "/QUIT" is not one.
    return command.equal(nb::str("/quit")) || command.equal(nb::str("/exit"));
}

namespace {

// Takes the thread id from the client at draw time, so a redraw after a reconnect shows the new
// thread.
void draw_banner(const CommandContext& ctx) {
    render_shell_banner(ctx.renderer, ctx.show_shell_banner, ctx.cfg["url"], user_id_text(ctx.cfg),
                        ctx.client.attr("thread_id"), ctx.cfg["language"], ctx.hide_session_details);
}

void redraw_after_reconnect(const CommandContext& ctx) {
    // Clears the screen only when the banner is drawn again, so a shell without the banner keeps
    // its scrollback.
    if (ctx.show_shell_banner && ctx.rerender_shell_banner_on_reconnect) {
        ctx.console.attr("clear")();
        draw_banner(ctx);
    }
}

void prepare_reconnect(const CommandContext& ctx, bool expect_history) {
    // The hook is told whether the reconnect should bring back a session's history: true for
    // /resume, false for /new.
    if (!ctx.before_reconnect.is_none()) ctx.before_reconnect("expect_history"_a = expect_history);
}

Task<void> upgrade(const CommandContext& ctx) {
    nb::object failure;
    try {
        // self_upgrade runs in a worker thread through asyncio.to_thread, so the event loop keeps
        // running while it works.
        co_await py_await(py::import("asyncio").attr("to_thread")(seams::self_upgrade.get(),
                                                                  ctx.cfg["wheel_server_url"], ctx.console));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    // An ordinary failure becomes one rendered error with the exception's text as detail; any
    // other exception propagates from the await.
    if (failure.is_valid())
        ctx.renderer.attr("render_invocation_error")(
            "summary"_a = "Upgrade failed.",
            "hint"_a = "Check the wheel server URL and network connectivity, then retry.",
            "detail"_a = error_text(failure), "debug"_a = ctx.debug);
}

void attach(const CommandContext& ctx, const nb::str& argument) {
    if (py::len(argument) == 0) {
        text::print_markup(ctx.console, nb::str("[red]Usage: /attach <local_file_path>[/red]"));
        return;
    }
    ctx.pending_attachments.attr("append")(siblings::local_attachment("path"_a = argument));
    // The position is the new queue length, which is the 1-based number /detach takes: the third
    // queued file prints #3.
    nb::object position = nb::int_(py::len(ctx.pending_attachments));
    text::print_markup(ctx.console, join_text({nb::str("[green]queued attachment[/green] #"), position, nb::str(": "),
                                               text::escape_markup(argument)}));
}

void list_attachments(const CommandContext& ctx) {
    const size_t count = py::len(ctx.pending_attachments);
    if (count == 0) {
        text::print_markup(ctx.console, nb::str("[dim]no queued attachments[/dim]"));
        return;
    }
    text::print_markup(ctx.console, nb::str("[bold cyan]Queued attachments[/bold cyan]"));
    // Entries are numbered from 1, matching the index /detach expects.
    for (size_t i = 0; i < count; ++i) {
        nb::object entry = ctx.pending_attachments[nb::int_(i)];
        text::print_markup(ctx.console, join_text({nb::str("  "), nb::int_(i + 1), nb::str(". "),
                                                   text::escape_markup(entry.attr("path"))}));
    }
}

void detach(const CommandContext& ctx, const nb::str& argument) {
    const nb::str usage("[red]Usage: /detach <index|all>[/red]");
    if (py::len(argument) == 0) return text::print_markup(ctx.console, usage);
    if (py::lower(argument).equal(nb::str("all"))) {
        ctx.pending_attachments.attr("clear")();
        return text::print_markup(ctx.console, nb::str("[green]cleared queued attachments[/green]"));
    }
    std::optional<long long> index;
    try {
        // int(argument, 10) accepts a sign and underscores as Python does, so "+2" and "0_2"
        // select the second entry. A text that int() rejects leaves index empty, and the usage is
        // printed.
        index = nb::cast<long long>(py::import("builtins").attr("int")(argument, 10));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
    } catch (nb::cast_error&) {
        // a number too large for any queue
        index = -1;
    }
    if (!index) return text::print_markup(ctx.console, usage);
    const long long count = static_cast<long long>(py::len(ctx.pending_attachments));
    // With two queued files, 0 and 3 are out of range, and 2 pops list position 1.
    if (*index < 1 || *index > count)
        return text::print_markup(ctx.console, nb::str("[red]attachment index out of range[/red]"));
    nb::object removed = ctx.pending_attachments.attr("pop")(*index - 1);
    text::print_markup(ctx.console, join_text({nb::str("[green]removed attachment[/green] "),
                                               text::escape_markup(removed.attr("path"))}));
}

Task<void> new_session(const CommandContext& ctx) {
    prepare_reconnect(ctx, false);
    // A fresh thread is requested, and its id is read from the client only after the reconnect.
    co_await py_await(ctx.client.attr("reconnect")("new_thread"_a = true));
    redraw_after_reconnect(ctx);
    ctx.renderer.attr("render_session_notice")(build_new_session_notice(ctx.client.attr("thread_id")));
}

Task<void> resume(const CommandContext& ctx, nb::str argument) {
    nb::object thread_id = argument;
    // With no argument the user picks from the saved sessions for this url and user. A falsy pick
    // returns before anything is shown or the hook is called.
    if (py::len(argument) == 0) {
        thread_id = co_await pick_saved_session(ctx.console, ctx.thread_shelf, nb::cast<nb::str>(ctx.cfg["url"]),
                                                user_id_text(ctx.cfg));
        if (!py::truthy(thread_id)) co_return;
    }
    ctx.renderer.attr("render_session_notice")(build_resume_request_notice(thread_id));
    prepare_reconnect(ctx, true);
    co_await py_await(ctx.client.attr("reconnect")("thread_id"_a = thread_id));
    redraw_after_reconnect(ctx);
}

bool is(const nb::str& a, const char* b) { return a.equal(nb::str(b)); }
}  // namespace

Task<bool> handle_interactive_command(nb::object raw, CommandContext ctx) {
    auto [command, argument] = split_shell_command(raw);
    // A line not starting with "/" returns false, so the caller handles it as something else; an
    // unknown slash command also returns false below.
    if (!py::truthy(command.attr("startswith")("/"))) co_return false;
    if (is_leave_command(command)) {
        // Leaving only sets stop_event; whatever waits on it ends the shell.
        ctx.stop_event.attr("set")();
    } else if (is(command, "/help") || is(command, "/")) {
        ctx.renderer.attr("render_help")();
    } else if (is(command, "/upgrade")) {
        co_await upgrade(ctx);
    } else if (is(command, "/thread")) {
        nb::object thread_id = ctx.client.attr("thread_id");
        // The id comes from the service: shown as text, without terminal control sequences.
        nb::object shown = py::truthy(thread_id) ? nb::object(text::markup_safe(thread_id))
                                                 : nb::object(nb::str("(not yet assigned)"));
        text::print_markup(ctx.console, join_text({nb::str("[dim]thread_id="), shown, nb::str("[/dim]")}));
    } else if (is(command, "/thinking")) {
        // An argument is passed on to render_thinking_history; with none, the renderer's default
        // applies.
        if (py::len(argument) > 0)
            ctx.renderer.attr("render_thinking_history")(argument);
        else
            ctx.renderer.attr("render_thinking_history")();
    } else if (is(command, "/clear")) {
        ctx.console.attr("clear")();
        draw_banner(ctx);
    } else if (is(command, "/interrupt")) {
        co_await py_await(ctx.client.attr("send_interrupt")());
    } else if (is(command, "/new")) {
        co_await new_session(ctx);
    } else if (is(command, "/resume")) {
        co_await resume(ctx, argument);
    } else if (is(command, "/attach")) {
        attach(ctx, argument);
    } else if (is(command, "/attachments")) {
        list_attachments(ctx);
    } else if (is(command, "/detach")) {
        detach(ctx, argument);
    } else {
        co_return false;
    }
    // True for every recognised command, including one that only printed its usage.
    co_return true;
}

void bind_commands(nb::module_& m) {
    m.def(
        "_split_shell_command",
        [](nb::str raw) {
            auto [command, argument] = split_shell_command(raw);
            return nb::make_tuple(command, argument);
        },
        "(command, argument): the line split at its first space, both trimmed.", nb::arg("raw"));
    def_coroutine(
        m, "_handle_interactive_command",
        [](nb::str raw, nb::object console, nb::object renderer, nb::object client, nb::object thread_shelf,
           nb::object cfg, nb::object hide_session_details, nb::object show_shell_banner,
           nb::object pending_attachments, nb::object stop_event, nb::object debug, nb::object before_reconnect,
           nb::object rerender_shell_banner_on_reconnect) {
            // Aggregate initialisation is positional, so this order must match CommandContext's
            // field order. The flags are reduced by Python truthiness.
            CommandContext ctx{console,
                               renderer,
                               client,
                               thread_shelf,
                               cfg,
                               py::truthy(hide_session_details),
                               py::truthy(show_shell_banner),
                               pending_attachments,
                               stop_event,
                               py::truthy(debug),
                               before_reconnect,
                               py::truthy(rerender_shell_banner_on_reconnect)};
            // handle_interactive_command takes the context by value, so it lives in the coroutine
            // frame through every suspension after this lambda returns.
            return handle_interactive_command(raw, std::move(ctx));
        },
        "Runs the slash command in `raw`; True when it was one and has been handled.", nb::arg("raw"), nb::kw_only(),
        nb::arg("console").none(), nb::arg("renderer").none(), nb::arg("client").none(), nb::arg("thread_shelf").none(),
        nb::arg("cfg").none(), nb::arg("hide_session_details").none(), nb::arg("show_shell_banner").none(),
        nb::arg("pending_attachments").none(), nb::arg("stop_event").none(), nb::arg("debug").none(),
        nb::arg("before_reconnect").none() = nb::none(), nb::arg("rerender_shell_banner_on_reconnect").none() = true);
}

}  // namespace cli::helm_desk::driver
