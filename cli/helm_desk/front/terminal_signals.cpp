#include "cli/helm_desk/front/terminal_signals.hpp"

#ifndef _WIN32
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace cli::helm_desk {

#ifndef _WIN32

namespace {

// Written before the handlers are installed and only read by them: plain data, no host object, as
// everything a handler touches must be async-signal-safe.
struct FoundTerminal {
    int input_fd = -1;
    bool has_modes = false;
    struct termios modes{};
    int output_fd = -1;
};
FoundTerminal g_found;

constexpr int kHandled[] = {SIGQUIT, SIGABRT, SIGTSTP};
struct sigaction g_previous[sizeof kHandled / sizeof kHandled[0]];
bool g_installed[sizeof kHandled / sizeof kHandled[0]] = {};

// What the line editor and the question form turn on and undo only when they end themselves.
constexpr char kEditorModesOff[] = "\x1b[?2004l\x1b[?25h";  // bracketed paste off, cursor shown

bool in_foreground(int fd) { return fd >= 0 && tcgetpgrp(fd) == getpgrp(); }

// tcsetattr with SIGTTOU blocked on this thread, so that a group that lost the terminal since its
// caller checked the foreground is not stopped inside a handler (the change then goes through).
void set_modes(int fd, const struct termios& modes) {
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    tcsetattr(fd, TCSANOW, &modes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void give_terminal_back() {
    if (in_foreground(g_found.output_fd)) {
        ssize_t written = write(g_found.output_fd, kEditorModesOff, sizeof kEditorModesOff - 1);
        (void)written;  // nothing to do about a terminal that takes no more
    }
    if (g_found.has_modes && in_foreground(g_found.input_fd)) set_modes(g_found.input_fd, g_found.modes);
}

void unblock(int signum) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signum);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void set_handling(int signum, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signum, &action, nullptr);
}

void previous_handling_of(int signum) {
    for (size_t i = 0; i < sizeof kHandled / sizeof kHandled[0]; ++i)
        if (kHandled[i] == signum) sigaction(signum, &g_previous[i], nullptr);
}

// SIGQUIT, SIGABRT: the handling found before (the default, or a handler that itself ends the
// process) takes the signal once this handler returns; abort() raises it again itself.
// Each handler keeps errno as it found it: the code it interrupted may be about to read it.
class KeptErrno {
public:
    KeptErrno() : saved_(errno) {}
    ~KeptErrno() { errno = saved_; }
    KeptErrno(const KeptErrno&) = delete;
    KeptErrno& operator=(const KeptErrno&) = delete;

private:
    int saved_;
};

void on_ending_signal(int signum) {
    KeptErrno kept;
    give_terminal_back();
    previous_handling_of(signum);
    raise(signum);  // blocked while this handler runs: delivered as it returns
}

void on_stop_signal(int signum) {
    KeptErrno kept;
    struct termios own{};
    const bool had_terminal = in_foreground(g_found.input_fd) && tcgetattr(g_found.input_fd, &own) == 0;
    give_terminal_back();
    set_handling(signum, SIG_DFL);
    // Raised while still blocked, then let through: one that came meanwhile is the same stop, not a
    // second one after the continue.
    raise(signum);
    unblock(signum);  // the process stops here, and goes on from here when continued
    set_handling(signum, on_stop_signal);
    if (had_terminal && in_foreground(g_found.input_fd)) set_modes(g_found.input_fd, own);
}

}  // namespace

void install_terminal_signal_handlers(int input_fd, int output_fd) {
    g_found = FoundTerminal{};
    if (input_fd >= 0 && tcgetattr(input_fd, &g_found.modes) == 0) {
        g_found.input_fd = input_fd;
        g_found.has_modes = true;
    }
    g_found.output_fd = output_fd;
    for (size_t i = 0; i < sizeof kHandled / sizeof kHandled[0]; ++i) {
        g_installed[i] = false;
        if (sigaction(kHandled[i], nullptr, &g_previous[i]) != 0) continue;
        if (g_previous[i].sa_handler != SIG_DFL || (g_previous[i].sa_flags & SA_SIGINFO)) continue;
        set_handling(kHandled[i], kHandled[i] == SIGTSTP ? on_stop_signal : on_ending_signal);
        g_installed[i] = true;
    }
}

void restore_terminal_signal_handlers() {
    for (size_t i = 0; i < sizeof kHandled / sizeof kHandled[0]; ++i) {
        if (g_installed[i]) sigaction(kHandled[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
}

#else

void install_terminal_signal_handlers(int, int) {}
void restore_terminal_signal_handlers() {}

#endif

}  // namespace cli::helm_desk
