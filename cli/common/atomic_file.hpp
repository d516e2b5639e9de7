// Whole-file replacement that never publishes a half-written file: the bytes go to a sibling with a
// name of its own ("<stem>.<random>.tmp", created exclusively with `mode` before any byte is
// written), are flushed and synced, and the sibling is then renamed over the target in one step.
// Two processes writing the same target at once each use their own sibling, so neither trips over
// the other's temp file and readers only ever see a complete file. On failure the sibling is
// removed and the error propagates; the target is left as it was.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::atomic_file {

namespace nb = nanobind;

// `path`: str or os.PathLike; `data`: bytes. `mode` is the creation mode (the umask still applies):
// 0666 for ordinary files, 0600 for owner-only ones. Parent folders must already exist.
void replace(nb::handle path, nb::handle data, int mode = 0666);

// As replace, for a file whose permissions are decided, not left to the umask (one that takes the
// place of a file whose permissions it keeps, or one whose owner must be able to write it): the new
// file gets `mode` exactly and the group `group` (a gid, or None for the one it is made with), to
// which `mode`'s group bits belong: when the file cannot be given that group (the user is no member
// of it), it gets no group bits. It is created owner-only and opened up only then, so it is never more open than `mode`
// while it is written. Where the system has no owners and groups (Windows) the file is created with
// `mode` as replace creates it.
void replace_with_permissions(nb::handle path, nb::handle data, int mode, nb::handle group);

// The temp siblings of `path` that writes interrupted before their rename (a killed process) left
// behind, as a list of pathlib.Path; empty when the folder is missing or cannot be listed.
nb::list leftover_siblings(nb::handle path);

}  // namespace cli::atomic_file
