// The user's home folder and the program's folder in it (~/.orvelo: saved login, recent sessions,
// generated files), and the rule for trusting a file or folder that steers the program. Every
// module that places a file under the home folder takes the location from here.
#pragma once

#include <nanobind/nanobind.h>

namespace cli::user_home {

namespace nb = nanobind;

// The home folder (a pathlib.Path): HOME when it is an absolute path, else (unset, empty, "~",
// "~user", relative) the account's home folder from the user database, so the program's files never
// land under the working folder or the file-system root. Only when the account has no entry there
// either is it the host's Path.home(), which raises RuntimeError when it cannot tell.
nb::object home_folder();

// pathlib.Path(path) with a leading "~" component standing for home_folder(); "~user" is expanded
// by the host as usual.
nb::object expand_user(nb::handle path);

// home_folder() / ".orvelo".
nb::object config_folder();

// Why a file or folder with the os.stat() result `status` cannot be trusted to steer the program,
// or None when it can: it must belong to the account the program runs as (or to root) and be
// writable by no one else, the rule login tools and version control apply to such files. Group
// write is no one else's when the group is the owner's private group: the owner is its only member
// in the user and group databases (what umask 002 gives on systems with a group per user). Always
// None on Windows, whose stat results carry no owner.
nb::object why_untrusted(nb::handle status);

// The owner half of why_untrusted: why `status` (an os.stat() or os.lstat() result) belongs to
// neither the account the program runs as nor root, or None. Always None on Windows.
nb::object why_foreign_owner(nb::handle status);

// One warning line when the folder of config_folder() exists (also through a link) and fails
// why_untrusted: another local user could plant a login or links in it. The program's entry calls
// it once per run; nothing is changed.
void warn_if_config_folder_untrusted();

}  // namespace cli::user_home
