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
#include "cli/helm_desk/driver/replay_progress.hpp"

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

// How a replay ended: at the service's "resume_complete", at a fresh binding, at its bound
// (kReplayBoundSeconds) with the history still coming, by going quiet, or otherwise (a failed
// command).
enum class ReplayEnd { kResumeComplete, kFreshBinding, kBound, kQuiet, kOther };

// What the session makes of the stream that goes on after a replay ended with no border: nothing
// marks where the history stops, so the session follows the turns of what comes (replay.cpp says
// how). After a replay that ran into its bound while its history was still coming, until that
// stream goes quiet (the hard quiet time); and in a one-shot run, after a replay that went quiet or
// after such a quiet, until the connection ends or says "resume_complete".
enum class OverrunTurn {
    kNone,          // no replay ended without a border on this connection, or a border came since
    kBetweenTurns,  // no turn open: the agent's side opens the query's turn, a user's message is read
    kHistorysEnd,   // a turn of the history has just ended: an end marker right after it is its own
    kQuerys,        // the query's turn: opened by the query's echo or own text, or by the agent's side
    kHistorys,      // a turn of the history: its rest is history until its end or the next user's message
};
// After a replay that overran its bound, a user's message of another text than the query opens a
// turn of the history and ends the query's turn, until the stream goes quiet; after a quiet, only
// a text the replay showed does (the history sent again), and the first other one is the query's
// echo.

// How long the turn of a query in flight waits for something live, after a replay that went quiet
// inside a replayed turn with no end of its own, before it ends without its own end (replay.cpp).
inline constexpr double kBoundedTurnEndSeconds = 10.0;
// The same wait after a replay that went quiet right after a replayed turn's end, or after a
// replayed question was answered: long enough for a service that answers late without showing work
// first, short of waiting for ever on a reply that was taken for the end of that turn (replay.cpp).
inline constexpr double kQuietAfterReplayedTurnSeconds = 30.0;

// The longest a replay holds the line (and the one-shot query) however steadily its history keeps
// coming: it then ends as a replay that went quiet does (the quiet times are 0.75 s and 3.0 s,
// helm_desk.hpp), and the one-shot run tells what follows by its turns (OverrunTurn). A real
// replay streams what the thread holds and goes quiet within seconds; one that is still coming
// after this long is not going to end by itself.
inline constexpr double kReplayBoundSeconds = 60.0;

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
    ReplayProgress replay;                // the replay under way (fresh outside one)
    nb::object replay_idle_release_task;  // Task or None: the quiet timer
    nb::object bounded_turn_end_task;     // Task or None: ends the query's turn unless something live comes
    // What the query's turn's last bounded wait took for the reply shown, until the turn ends.
    bool bounded_turn_reply_shown = false;
    // After a replay ended with no border: the turn the stream is in, and when its last message came;
    // whether the history that overran the replay's bound is still coming (not quiet since); whether
    // the query's turn has shown anything of the agent's side (a user's message before that is
    // still the query's echo).
    OverrunTurn overrun_turn = OverrunTurn::kNone;
    double overrun_last_message_at = 0.0;
    bool overrun_streaming = false;
    bool overrun_query_turn_shown = false;
    // The one-shot run's replayed user's messages, as shown: a turn opened by one of them again is the
    // history sent again, never the query's.
    nb::set replayed_user_texts;
    // The replay's last question (an ask message), kept while `replay.question_open()` may name it.
    nb::object replay_question;
    nb::object replayed_question_task;  // Task or None: asks that question once the replay went quiet
    // A generation, advanced when the session lets a connection go (lost, or replaced by a reconnect);
    // one loss may advance it more than once, so it is compared for equality only, never counted: a
    // line whose send failed on a closed connection tells from it whether that loss has been taken up.
    std::uint64_t lost_connection_generation = 0;
    // Whether a lost connection is followed by a reconnect (reconnect_budget.hpp).
    ReconnectBudget reconnect_budget;
    nb::object recv_task;
    nb::object input_task;

    // Held input (held_input.hpp): the line read and not yet sent (None when there is none), the
    // lines typed at the terminal while the session held with the plain line reader (a list of
    // str), and whether the terminal can be watched at all.
    nb::object unsent_line;
    nb::object typed_ahead;
    bool terminal_unwatchable = false;
    // The keys typed while the prompt-shell line did not have the keyboard (held_keys.hpp).
    std::shared_ptr<HeldKeys> held_keys;

    // Supervision: the first unexpected failure of the receive or input task, and how the last
    // turn ended (a lost connection is not a completed turn).
    nb::object task_failure;
    bool turn_ended_by_connection_error = false;
    // The last turn was ended by the bounded wait after a replay, not by its own end.
    bool turn_ended_without_its_end = false;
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
    // The replay (or the hold) is over: the line is let out. A replay that ended otherwise than at
    // "resume_complete" first settles the turn of the query that was in flight as it began.
    void release_prompt_after_replay(ReplayEnd how = ReplayEnd::kOther);
    // Restarts the quiet timer for a historical message (nothing outside a replay).
    void arm_replay_idle_release();
    // Something live: the query's turn goes on until its own end.
    void cancel_bounded_turn_end();
    // Ends the query's turn unless something live comes within `seconds`; `reply_shown` when what
    // the replay showed is taken for the reply.
    void start_bounded_turn_end(double seconds, bool reply_shown);
    // Only the history came: the query's turn waits for its own again, `seconds` from now, still
    // taking for the reply what the turn's last wait took for it.
    void restart_bounded_turn_end(double seconds);
    // The replay went quiet on a question with a query in flight: it is asked as a live one.
    void ask_question_after_replay();
    // The connection is gone: the line is held (no quiet timer lets it out) until the reconnect
    // begins, and the new connection's binding and replay let it out.
    void hold_for_lost_connection();
    // The turn in flight is over: `connection_lost` when a lost connection ended it.
    void end_turn(bool connection_lost);
    // A connection (first connect, reconnect, "/new", "/resume") has just opened: a gate still held
    // with no binding and no replayed message yet opens by itself after the hard idle time, so a
    // service that never binds cannot hold the line (or the one-shot query) for good.
    void watch_opened_connection();
    // Arms the quiet timer for `idle_seconds`, cut short to the replay's bound.
    void start_release_timer(double idle_seconds);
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

Task<void> release_when_idle(StatePtr s, double idle_seconds, double started_at, bool at_bound);
Task<void> end_turn_unless_live(StatePtr s, double seconds, bool reply_shown);
// Asks the replay's last question (`ask_message`) as a live one, then waits for something live.
Task<void> ask_replayed_question(StatePtr s, nb::object ask_message);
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
