// The modes of the terminal the prompt line reads. The toolkit puts the terminal in raw mode while a
// prompt or a form is up and gives back the modes it found when it ends, but from a job that is no
// longer the terminal's foreground job that change fails (EIO, in an orphaned process group: its
// shell has gone) and the terminal stays raw for the user's shell.
//
// Between the prompt lines of the interactive shell the terminal stays in key-reading modes
// (KeyReadingModes): a key typed while a turn runs, a replay is shown or the prompt line is about
// to come back is a key the prompt line reads, never one the terminal's line editing takes. The
// line modes come back for a plain line read (LineModesForALineRead) and when the shell ends.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "cli/helm_desk/front/process_end.hpp"

namespace cli::helm_desk {

namespace nb = nanobind;

// The modes of the terminal that `toolkit_input` (a prompt session's input) reads, as they are now;
// none when it reads no terminal or the host has no terminal modes (Windows).
nb::object hold_terminal_modes(nb::handle toolkit_input);

// Sets `held` (hold_terminal_modes) again when the terminal no longer has it. Does nothing for none;
// a terminal that refuses is left as it is.
void give_terminal_modes_back(nb::handle held);

// While it lives, the terminal on `fd` is in the modes the toolkit reads keys in (each byte as it is
// typed, not echoed, Enter as a carriage return, no flow control), except that Ctrl+C, Ctrl+\ and
// Ctrl+Z still raise their signals, and the terminal discards the keys not yet read when they do.
// The line modes it found come back when it ends, for a plain line read, and at any ending of the
// process meanwhile (UndoneAtProcessEnd). One lives at a time; a terminal that refuses is left as
// it is. Loop thread only.
class KeyReadingModes {
public:
    explicit KeyReadingModes(nb::handle fd);
    ~KeyReadingModes();
    KeyReadingModes(const KeyReadingModes&) = delete;
    KeyReadingModes& operator=(const KeyReadingModes&) = delete;

    // Sets them again when the terminal has lost them (the job was stopped and continued: its shell
    // put the line modes back meanwhile), in the foreground only: while the process runs in the
    // background, neither this nor their first setting touches the terminal.
    void renew();

private:
    friend class LineModesForALineRead;
    void set();
    void give_back();

    nb::object fd_;
    nb::object line_modes_ = nb::none();  // none when the terminal has no modes to change
    nb::object key_modes_ = nb::none();
    std::optional<UndoneAtProcessEnd> line_modes_at_end_;  // while set
};

// Continued in the foreground after a stop that nothing of the program saw (SIGSTOP): a toolkit
// application that runs (the prompt line, a question's form) reads in its raw mode again, made
// afresh from the modes its terminal has now. Returns whether one runs (in the background it is
// left to be stopped by its next change of the terminal, as the toolkit is).
bool renew_running_application_modes();

// A line read through the terminal's own line editing (a question's or a list's line prompt):
// while it lives, the KeyReadingModes in force, if any, gives the line modes back.
class LineModesForALineRead {
public:
    LineModesForALineRead();
    ~LineModesForALineRead();
    LineModesForALineRead(const LineModesForALineRead&) = delete;
    LineModesForALineRead& operator=(const LineModesForALineRead&) = delete;

private:
    KeyReadingModes* modes_;
};

}  // namespace cli::helm_desk
