// The session driver's state: one object per `run_cli`, shared by reference with its nested
// operations (receive loop, input loop, replay gate, reconnect, Ctrl+C handler). Everything runs on
// the event loop's thread; the only foreign thread (the plain line reader) hands its line back
// through the loop.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <nanobind/nanobind.h>

#include "cli/common/bridge.hpp"
#include "cli/helm_desk/driver/reconnect_budget.hpp"
#include "cli/helm_desk/driver/replay_border.hpp"
#include "cli/helm_desk/front/login_renewal.hpp"

namespace cli::helm_desk::driver {
namespace nb = nanobind;

struct DriverState;
struct HeldKeys;
using StatePtr = std::shared_ptr<DriverState>;

// The history replay gate: what the next binding does, whether incoming messages are history, and
// when the prompt-shell line (`prompt_ready_event`) comes back. The rules, one row each, are in
// replay.cpp.
enum class ReplayGate {
    kOpen,               // no history expected; the line is shown
    kAwaitingBinding,    // the next binding tells whether history follows; the line is held (a
                         // connection silent for long lets it out, the binding still decides)
    kReplaying,          // incoming messages are history; the line is held
    kHeldWithoutReplay,  // after "/new": no history expected, the line held until the service is ready
    kConnectionLost,     // the connection is gone: the line held until the next one's reconnect begins
};

// The idle finish's notice: a turn that ended without its own end, with output shown.
inline constexpr char kEndedWithoutCompleteNotice[] =
    "[dim]No explicit complete received after idle period; returning latest output.[/dim]";

struct DriverState : std::enable_shared_from_this<DriverState> {
    // Run settings and services.
    nb::object args;
    bool use_prompt_shell = false;
    bool bootstrap_plain_output = false;
    nb::object console;
    nb::object renderer;
    nb::object cfg;
    bool non_interactive = false;
    bool plain_output = false;
    bool show_shell_banner = false;
    double idle_finish_seconds = 0.0;
    bool hide_session_details = false;
    nb::object thread_shelf;
    nb::object workspace_cwd;
    nb::object workspace_branch;
    nb::object shell_input;  // InteractiveShellInput or None
    bool interactive_live_status = false;
    bool base_live_status_enabled = true;
    nb::object loop;
    nb::object client;
    bool debug = false;

    // Session state.
    nb::object stop_event;
    nb::object query_complete_event;
    nb::object prompt_ready_event;
    bool turn_in_progress = false;
    bool saw_completion_activity = false;
    bool saw_user_visible_output = false;
    double last_activity_ts = 0.0;
    double last_sigint_ts = 0.0;
    nb::object emitted_session_notices;  // set of str
    nb::object pending_attachments;      // list of LocalAttachment
    ReplayGate replay_gate = ReplayGate::kOpen;
    bool binding_notice_pending = false;
    // Where the replay ends and what each message after it is (replay_border.hpp).
    ReplayBorder border;
    nb::object replay_idle_release_task;  // Task or None: the timer that lets the line out
    // Loop time the release timer was armed for; a timer that finds another value was overtaken.
    std::optional<double> release_armed_for;
    // The one-shot run's replayed user's messages, as shown: a turn opened by one of them again is the
    // history sent again.
    nb::set replayed_user_texts;
    // A generation, advanced when the session lets a connection go (lost, or replaced by a reconnect);
    // one loss may advance it more than once, so it is compared for equality only, never counted: a
    // line whose send failed on a closed connection tells from it whether that loss has been taken up.
    std::uint64_t lost_connection_generation = 0;
    // Whether a lost connection is followed by a reconnect (reconnect_budget.hpp).
    ReconnectBudget reconnect_budget;
    // Whether a login that was refused or questioned is renewed, and which (front/login_renewal.hpp).
    LoginRenewal login_renewal;
    nb::object recv_task;
    nb::object input_task;

    // Held input (held_input.hpp): the line read and not yet sent, the one-shot's query until it
    // goes out (None when there is none), the lines typed at the terminal while the session held
    // with the plain line reader (a list of str), and whether the terminal can be watched at all.
    nb::object unsent_line;
    nb::object typed_ahead;
    bool terminal_unwatchable = false;
    // The user left ("/exit", "/quit", end of input) at the line reader or the terminal's watch:
    // what was given after that is not named at the end (lines_left.hpp). And whether the lines
    // left have been named.
    bool leave_given = false;
    bool lines_left_named = false;
    // The keys typed while the prompt-shell line did not have the keyboard (held_keys.hpp).
    std::shared_ptr<HeldKeys> held_keys;

    // Supervision: the first unexpected failure of the receive or input task, and how the last
    // turn ended (a lost connection is not a completed turn).
    nb::object task_failure;
    bool turn_ended_by_connection_error = false;
    // The one-shot query has gone out: a lost connection then cuts its turn and ends the run instead
    // of reconnecting (there is no second query to reconnect for).
    bool one_shot_query_sent = false;
    nb::object connection_error_detail;      // str of the last "_connection_error"
    bool connection_lost_for_token = false;  // that message's close refused the token
    bool connection_error_reported = false;
    // The tokens the run used before its current one (cfg["token"]): a service may echo any of them.
    nb::list replaced_tokens;

    // A double Ctrl+C has scheduled the process exit: nothing of the session goes on meanwhile.
    bool exit_scheduled = false;

    // Ctrl+C without a loop signal handler: the signal module handler we replaced.
    nb::object previous_sigint_handler;
    bool loop_signal_handler_installed = false;
    nb::object continue_signal;  // SIGCONT, while its loop handler is in place

    StatePtr self() { return shared_from_this(); }

    // Replay gate and notices.
    void emit_session_notice(nb::handle message, bool warning);
    void cancel_replay_idle_release();
    bool replaying() const { return replay_gate == ReplayGate::kReplaying; }
    // The run sends one query (`--query`): the only text a replayed turn can be tied to.
    bool one_shot_run() const;
    // A binding with `is_new` false: the history follows (a replay under way starts over).
    void start_replay();
    // The replay (or the hold) is over: the line is let out, and what follows is live.
    void release_prompt_after_replay();
    // Arms the release timer for the replay's end (its quiet time or bound; nothing outside a replay).
    void arm_replay_idle_release();
    // The connection is gone: the line is held (no quiet timer lets it out) until the reconnect
    // begins, and the new connection's binding and replay let it out.
    void hold_for_lost_connection();
    // The turn in flight is over: `connection_lost` when a lost connection ended it.
    void end_turn(bool connection_lost);
    // A connection (first connect, reconnect, "/new", "/resume") has just opened: a gate still held
    // with no binding and no replayed message yet opens by itself after the hard idle time, so a
    // service that never binds cannot hold the line (or the one-shot query) for good.
    void watch_opened_connection();
    // Arms the release timer to fire at loop time `at`.
    void start_release_timer(double at);
    void begin_reconnect(bool expect_history);
    nb::object begin_reconnect_callable();

    // Ctrl+C.
    void handle_sigint();
    void install_sigint_handler();
    void remove_sigint_handler();

    // A continue after a stop: the terminal's modes of what reads it, in the foreground (held_keys.cpp).
    void install_continue_handler();
    void remove_continue_handler();

    // Helpers.
    // Classified, through the renderer; a file that cannot be written as its own one line on stderr.
    void report_error(nb::handle exc, bool during_connect);
    // A CliErrorInfo through the renderer.
    void render_error_info(nb::handle info);
    // The renderer's error lines; `detail` (the service's words among them) with every token the
    // run used masked.
    void render_failure(nb::handle summary, nb::handle hint, nb::handle detail);
    // The run and its client go on with `token`; the one it replaces is kept for masking.
    void use_token(nb::handle token);
    nb::object user_id_text() const;  // None -> ""
    // A loop task named `name` running `task`, whose coroutine is named `coroutine` (its function).
    nb::object start_task(Task<void>&& task, const char* coroutine, const char* name);
};

Task<void> release_when_idle(StatePtr s, double at);
// Returns at once unless a double Ctrl+C has scheduled the exit; then it never returns: the flow
// that the press woke neither prints nor cleans up, and the exit timer ends the process.
Task<void> unless_exit_scheduled(StatePtr s);
Task<void> receive_loop(StatePtr s);
Task<void> input_loop(StatePtr s);
Task<nb::object> build_query_attachments(StatePtr s);
// Sends `text` as the query of a new turn with the run's scenario, configuration and language.
Task<nb::object> send_query(StatePtr s, nb::object text, nb::object attachments);
// How a query sent through the gate fared: sent, not sent because the session stopped at the gate,
// or failed (`failure`: the send's error, never that of a closed connection).
struct QuerySend {
    enum class Result { kSent, kStopped, kFailed };
    Result result = Result::kSent;
    std::exception_ptr failure;
    nb::object failure_value;
};
// The caller's wait at the gate: true when the query may go out now, false when it must not.
using GateWait = std::function<Task<bool>()>;
// Sends `text` as the query of a new turn once the gate lets it out, in both run modes: waits at the
// gate, starts the turn afresh, sends, and tells the reconnect budget the query went out. A send
// that finds the connection closed is a lost connection, which the receive loop takes up (the
// close read, a reconnect or the session's end): the query waits at the gate again, and is never
// sent on a connection that no reconnect repaired.
Task<QuerySend> send_through_gate(StatePtr s, nb::object text, nb::object attachments, GateWait wait_at_gate);
// A send_query failure that is the frame's own fault (a value JSON or UTF-8 cannot carry: ValueError,
// TypeError), not the connection's.
bool frame_could_not_be_built(nb::handle send_error);
// A send_query failure that found the connection closed (the service closed it, or it broke): a lost
// connection, which the receive loop takes up at that connection's "_connection_error".
bool hit_a_closed_connection(const nb::python_error& send_error);
Task<void> run_session(StatePtr s);
Task<void> run_cli(nb::object args);

// Raises SystemExit(status) (the program's exit request).
[[noreturn]] void exit_request(int status);

}  // namespace cli::helm_desk::driver
