#include "cli/common/user_home.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/common/console_io.hpp"
#include "cli/common/env.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"

namespace cli::user_home {

namespace {

nb::object path_of(nb::handle text) { return py::import("pathlib").attr("Path")(text); }

#ifndef _WIN32
// The account's home folder from the user database, or None when the account has no entry there.
nb::object account_home() {
    try {
        return path_of(py::import("pwd").attr("getpwuid")(::geteuid()).attr("pw_dir"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return nb::none();
    }
}

// Whether the group of `status` is its owner's private group: the owner is a member (by its primary
// group or the group's member list) and no other account is. A group missing from the database, or
// an owner missing from it, is no private group.
bool is_owner_private_group(nb::handle status) {
    nb::handle pwd = py::import("pwd");
    nb::object gid = status.attr("st_gid");
    nb::object owner = status.attr("st_uid");
    nb::object group;
    nb::object account;
    try {
        group = py::import("grp").attr("getgrgid")(gid);
        account = pwd.attr("getpwuid")(owner);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return false;
    }
    nb::object members = group.attr("gr_mem");
    for (nb::handle member : members) {
        if (!member.equal(account.attr("pw_name"))) return false;
    }
    bool owner_is_member = py::len(members) > 0;
    for (nb::handle entry : pwd.attr("getpwall")()) {
        if (!entry.attr("pw_gid").equal(gid)) continue;
        if (!entry.attr("pw_uid").equal(owner)) return false;
        owner_is_member = true;
    }
    return owner_is_member;
}
#endif

}  // namespace

nb::object home_folder() {
#ifndef _WIN32
    nb::object home = env::get("HOME");
    if (!py::is_str(home) || !py::truthy(py::import("os").attr("path").attr("isabs")(home))) {
        nb::object account = account_home();
        if (!account.is_none()) return account;
    }
#endif
    return py::import("pathlib").attr("Path").attr("home")();
}

nb::object expand_user(nb::handle path) {
    nb::object given = path_of(path);
    nb::object parts = given.attr("parts");
    if (py::len(parts) > 0 && parts[0].equal(nb::str("~"))) return home_folder() / given.attr("relative_to")("~");
    return given.attr("expanduser")();
}

nb::object config_folder() { return home_folder() / nb::str(".orvelo"); }

nb::object why_foreign_owner(nb::handle status) {
#ifdef _WIN32
    (void)status;
    return nb::none();
#else
    auto owner = nb::cast<unsigned long long>(status.attr("st_uid"));
    if (owner != ::geteuid() && owner != 0) return nb::str("owned by another user (uid {})").format(owner);
    return nb::none();
#endif
}

nb::object why_untrusted(nb::handle status) {
#ifdef _WIN32
    (void)status;
    return nb::none();
#else
    nb::object why = why_foreign_owner(status);
    if (!why.is_none()) return why;
    auto mode = nb::cast<unsigned long long>(status.attr("st_mode"));
    bool others_write = (mode & S_IWOTH) || ((mode & S_IWGRP) && !is_owner_private_group(status));
    if (others_write) return nb::str("writable by group or others (mode {:04o})").format(mode & 07777);
    return nb::none();
#endif
}

void warn_if_config_folder_untrusted() {
    nb::object folder = config_folder();
    nb::handle os = py::import("os");
    nb::object status;
    try {
        status = os.attr("stat")(folder);
    } catch (nb::python_error& e) {
        // Missing: it is made owner-only when first needed. Unreadable: the first use reports it.
        if (!is_ordinary(e)) throw;
        return;
    }
    nb::object why = why_untrusted(status);
    if (why.is_none()) return;
    nb::object shown = py::str(folder);
    if (py::truthy(os.attr("path").attr("islink")(folder)))
        shown = shown + nb::str(" (a link to ") + py::str(os.attr("path").attr("realpath")(folder)) + nb::str(")");
    console_io::warn(
        nb::str("{} is {}: another local user can change the saved login and the files kept there").format(shown, why));
}

}  // namespace cli::user_home
