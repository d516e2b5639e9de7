// The credentials file ~/.orvelo/auth.json: written whole, owner-only, through a unique temp sibling
// and one rename; read leniently; removed by logout, under the refresh lock, together with a
// leftover "auth.tmp".
#include "cli/common/atomic_file.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/json.hpp"
#include "cli/common/py.hpp"
#include "cli/common/token_vocabulary.hpp"
#include "cli/common/user_files.hpp"
#include "cli/oauth/oauth.hpp"

namespace cli::oauth {

namespace {

constexpr int kOwnerOnlyFile = 0600;

// The file's text: indented JSON, ASCII only, with the platform's line endings.
nb::object credentials_bytes(nb::handle tokens) {
    nb::object saved = tokens.attr("to_dict")();
    nb::object saved_at = py::get(saved, "saved_at");
    if (py::is_int(saved_at)) saved["saved_at"] = py::import("builtins").attr("float")(saved_at);  // "0.0"
    nb::object text = json::dumps(saved, json::Style::PrettyAscii);
    nb::object line_end = py::import("os").attr("linesep");
    if (!line_end.equal(nb::str("\n"))) text = text.attr("replace")("\n", line_end);
    return text.attr("encode")("utf-8");
}

// Reads and parses the file; None when it is missing, unreadable, not a regular file of a sane size
// or not one JSON object.
nb::object read_saved_object(nb::handle path) {
    try {
        return safe_parse_json(user_files::read_regular_file(path).attr("decode")("utf-8"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }
}

// Deletes one file; false when it was not there (also when it vanished meanwhile).
bool remove_file(nb::handle path) {
    try {
        path.attr("unlink")();
        return true;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError)) return false;
        throw;
    }
}

}  // namespace

nb::object auth_file_path() { return py::import("pathlib").attr("Path")(seams::auth_file_path.get()); }

void ensure_auth_dir() { user_files::make_owner_only_dirs(auth_file_path().attr("parent")); }

void save_tokens(nb::handle tokens) {
    ensure_auth_dir();
    nb::object path = auth_file_path();
    nb::object data = credentials_bytes(tokens);
    // The reader refuses a file this large, so the next run would find no login and open the
    // browser; the login saved before stays usable instead.
    if (py::len(data) > user_files::kMaxReadBytes) {
        user_files::refuse_too_large(
            path, nb::str("the login would take more than the {} MiB the credentials file is read up to; "
                          "the saved login is left as it was")
                      .format(user_files::kMaxReadMiB));
    }
    atomic_file::replace(path, data, kOwnerOnlyFile);
    py::import("os").attr("chmod")(path, kOwnerOnlyFile);
}

bool save_tokens_over(nb::handle tokens, nb::handle expected) {
    nb::object on_disk;
    try {
        on_disk = load_saved_tokens();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return false;  // fields that no longer read as a login: not the one renewed
    }
    if (on_disk.is_none() || !on_disk.equal(expected)) return false;
    save_tokens(tokens);
    return true;
}

nb::object load_saved_tokens() {
    nb::object saved = read_saved_object(auth_file_path());
    if (saved.is_none()) return nb::none();
    nb::str access = py::str_or(py::get(saved, token_key::kAccessToken));
    nb::str refresh = py::str_or(py::get(saved, token_key::kRefreshToken));
    if (py::len(access) == 0 && py::len(refresh) == 0) return nb::none();

    nb::object expires_in = lifetime_seconds(py::get(saved, token_key::kExpiresIn));
    nb::object stamp = py::get(saved, "saved_at");
    nb::object saved_at = py::truthy(stamp) ? py::import("builtins").attr("float")(stamp) : nb::object(nb::float_(0.0));

    nb::object stored_base = py::get(saved, "oauth_base_url");
    nb::object base = py::truthy(stored_base) ? nb::object(py::str(stored_base))
                                              : env_default(nb::str("oauth_base_url"));
    nb::str base_url = resolve_oauth_base_url(base);

    nb::object default_client = nb::str(kDefaultOauthClientId);
    nb::object stored_client = py::get(saved, "client_id");
    nb::object client_id = py::strip(py::str_or(stored_client, default_client));
    if (py::len(client_id) == 0) client_id = default_client;

    return new_oauth_tokens(access, refresh, expires_in, saved_at, base_url, client_id);
}

bool clear_saved_tokens() {
    // A run renewing this login would save it again after its removal (it checks the file only
    // under this lock): wait for it to finish, and remove nothing when it does not in time.
    RefreshLock lock;
    lock.take();
    if (lock.timed_out()) {
        raise(PyExc_TimeoutError,
              py::utf8(nb::str("another orvelo run is renewing the saved login and has not finished within {} s: "
                               "nothing was removed; log out again once that run has ended")
                           .format(seams::refresh_lock_wait_seconds.get())));
    }
    nb::object path = auth_file_path();
    bool removed = remove_file(path);
    // A save that failed between writing and renaming could leave the fixed-name sibling behind;
    // one killed before its rename leaves its own temp sibling, tokens included.
    if (remove_file(path.attr("with_suffix")(".tmp"))) removed = true;
    for (nb::handle leftover : atomic_file::leftover_siblings(path)) {
        if (remove_file(leftover)) removed = true;
    }
    lock.remove_file();  // holds no login, so it claims nothing
    try {
        path.attr("parent").attr("rmdir")();  // only when empty; other state lives there too
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    return removed;
}

}  // namespace cli::oauth
