#include "cli/upload_gate/upload.hpp"

#include "cli/common/arg_checks.hpp"
#include "cli/common/console_io.hpp"
#include "cli/common/errors.hpp"
#include "cli/common/kept.hpp"
#include "cli/common/opened_file.hpp"
#include "cli/common/placeholder_address.hpp"
#include "cli/common/py.hpp"
#include "cli/common/redact.hpp"
#include "cli/common/service_failure.hpp"
#include "cli/common/service_http.hpp"
#include "cli/common/text.hpp"
#include "cli/common/token_vocabulary.hpp"
#include "cli/common/user_home.hpp"
#include "cli/upload_gate/multipart.hpp"

namespace cli::upload_gate {

namespace {

// The module's bound `_upload_attachment_sync`, kept (cli/common/kept.hpp).
Kept g_upload_step;

// A success reply the upload cannot read: ServiceRequestError "bad_reply" (a RuntimeError)
// "<prefix><detail>" from `cause` (None for none). The text quotes the reply, so it is typed: a
// reply's words never read as a refused token. The reply is quoted in part (redact::quote), and the
// token never shows in it, even when the service echoes it back.
[[noreturn]] void fail_bad_reply(const char* prefix, nb::handle detail, nb::handle cause, nb::handle token) {
    const nb::object tokens[] = {nb::borrow(token)};
    nb::object message = py::text(prefix) + redact::quote(py::str(detail), redact::maskable_only(tokens));
    service_failure::raise_failure(service_failure::Kind::BadReply, message, nb::none(), nb::str(""), cause);
}

// Whether one of the folders of `resolved` (an existing file's resolved path) is the program's own
// folder as the file system identifies it (device and inode): a second path to it, which resolving
// does not rewrite (a bind mount, another spelling on a file system that ignores case), lands there
// too. False when that folder is not there to hold anything.
bool lies_in_own_folder(nb::handle resolved) {
    nb::handle os = py::import("os");
    nb::object own;
    try {
        own = os.attr("stat")(user_home::config_folder());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    for (nb::handle folder : resolved.attr("parents")) {
        nb::object status;
        try {
            status = os.attr("stat")(folder);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
            continue;
        }
        if (py::truthy(os.attr("path").attr("samestat")(status, own))) return true;
    }
    return false;
}

[[noreturn]] void refuse_own_folder(nb::handle typed, nb::handle own_folder) {
    nb::object message = nb::str(
                             "Attachment refused: {} leads into {}, the program's own folder, which holds the "
                             "saved login; copy a file out of it to send it")
                             .format(text::shown_name(typed), text::shown_name(own_folder));
    raise_instance(nb::handle(PyExc_PermissionError)(message));
}

[[noreturn]] void refuse(nb::handle typed, const char* why) {
    nb::object message = nb::str("Attachment refused: {} {}").format(text::shown_name(typed), why);
    raise_instance(nb::handle(PyExc_PermissionError)(message));
}

// Whether the open file is one of the files in the program's own folder (a second name of the saved
// login, which no folder check of the name sees).
bool is_own_folder_file(nb::handle opened) {
    nb::object entries;
    try {
        entries = py::import("os").attr("scandir")(user_home::config_folder());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;  // no folder: nothing in it to send
    }
    bool found = false;
    try {
        for (nb::handle entry : entries) {
            // The entry's own type needs no system call: only files are examined further.
            if (!py::truthy(entry.attr("is_file")(nb::arg("follow_symlinks") = false))) continue;
            if (opened_file::same_file(entry.attr("stat")(nb::arg("follow_symlinks") = false), opened)) {
                found = true;
                break;
            }
        }
    } catch (nb::python_error& e) {
        entries.attr("close")();
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    entries.attr("close")();
    return found;
}

// The file the typed path names, opened once, with its resolved path: "~" expanded, made absolute
// and resolved (links followed). Fails with FileNotFoundError quoting the path as typed when that is
// no regular file, and with PermissionError when it lies in the program's own folder (a file there,
// the saved login above all, never leaves the machine, whatever link, ".." or second path to the
// folder leads to it) or is a file of the process file system (/proc/self/environ holds the token).
// The checks of the name are decided again on the open descriptor, which is then what is read: a
// name swapped meanwhile by whoever can write a folder on the way is refused, not followed.
opened_file::Descriptor open_local_file(nb::handle typed, nb::object& resolved) {
    nb::handle os = py::import("os");
    resolved = user_home::expand_user(typed).attr("resolve")();
    nb::object named;
    try {
        named = os.attr("stat")(resolved);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;  // ValueError: a NUL in the name
    }
    if (!named.is_valid() || !py::truthy(py::import("stat").attr("S_ISREG")(named.attr("st_mode")))) {
        nb::object message = nb::str("Attachment not found: ") + text::shown_name(typed);
        raise_instance(nb::handle(PyExc_FileNotFoundError)(message));
    }
    nb::object own_folder = user_home::config_folder().attr("resolve")();
    if (py::truthy(resolved.attr("is_relative_to")(own_folder)) || lies_in_own_folder(resolved))
        refuse_own_folder(typed, own_folder);
    opened_file::Descriptor file = opened_file::open_for_reading(resolved);
    nb::object opened = os.attr("fstat")(file.fd());
    if (!opened_file::same_file(opened, named)) refuse(typed, "changed while it was being opened; nothing was sent");
    if (opened_file::on_process_file_system(file.fd()))
        refuse(typed,
               "is a file of the process file system, which shows the program's own environment and "
               "command line (the token among them); copy what you need into a file of your own to send it");
    if (is_own_folder_file(opened)) refuse_own_folder(typed, own_folder);
    return file;
}

// "Upload failed (<status>): <body>" (for a redirect, the target it was not followed to),
// "Upload failed: <reason>" (unreachable, timed out, a bad reply), "Upload failed: the reply is
// larger than 4 MiB".
nb::str file_service_wording(const service_http::Failure& failure, nb::handle) {
    switch (failure.kind) {
        case service_failure::Kind::Status:
            if (!failure.redirect_target.is_none()) {
                return nb::str("Upload failed ({}): the file service redirected to {}, not followed")
                    .format(failure.status, failure.redirect_target);
            }
            return nb::str("Upload failed ({}): {}").format(failure.status, failure.service_message);
        case service_failure::Kind::TooLarge:
            return nb::str("Upload failed: the reply is larger than {}")
                .format(py::text(service_http::reply_cap_text()));
        default: return nb::str("Upload failed: {}").format(failure.reason);
    }
}

// The reply's own words when it is no UTF-8 text, "Upload returned non-JSON response: <reply>",
// "Upload failed: <why>" for JSON beyond the reader's limits.
nb::str file_service_json_wording(const service_http::JsonFailure& failure) {
    switch (failure.fault) {
        case service_http::JsonFailure::Fault::NotJson:
            return nb::str(nb::str("Upload returned non-JSON response: ") + failure.text);
        case service_http::JsonFailure::Fault::Unreadable:
            return nb::str(nb::str("Upload failed: ") + py::str(failure.detail));
        default: return py::str(failure.detail);
    }
}

// The reply's "relative_path" as text; an empty one (or a reply that is no object) fails.
nb::str relative_path_of(nb::handle reply, nb::handle token) {
    nb::object value = py::is_dict(reply) ? py::get(reply, "relative_path") : nb::none();
    if (!py::truthy(value)) fail_bad_reply("Upload response missing relative_path: ", reply, nb::none(), token);
    return py::str(value);
}

double setting(const ModuleName& name) { return nb::cast<double>(py::import("builtins").attr("float")(name.get())); }

}  // namespace

double upload_timeout_seconds(std::size_t body_bytes) {
    return setting(seams::upload_timeout_seconds) +
           static_cast<double>(body_bytes) / setting(seams::upload_floor_bytes_per_second);
}

nb::str guess_type(nb::handle local_path) {
    nb::object name = py::import("os").attr("fspath")(local_path);
    nb::object guessed = py::import("mimetypes").attr("guess_type")(name)[0];
    return guessed.is_none() ? nb::str("file") : nb::borrow<nb::str>(guessed);
}

nb::dict upload_attachment_sync(nb::str base_url, nb::str user_id, nb::str thread_id, nb::handle attachment,
                                nb::handle token, nb::handle debug) {
    arg_checks::text_or_none(token, "_upload_attachment_sync", "token");
    // Checked before the file is read; the request checks the address it is sent to again.
    placeholder_address::require_configured(base_url, placeholder_address::Service::FileService);
    nb::object resolved;
    nb::object content;
    {
        opened_file::Descriptor file = open_local_file(attachment.attr("path"), resolved);
        content = opened_file::read_all(file.fd());
    }
    nb::object endpoint = base_url.attr("rstrip")("/") + nb::str(kUploadPath);
    nb::object given_type = attachment.attr("type");
    nb::object content_type = py::truthy(given_type) ? py::str(given_type) : guess_type(resolved);

    nb::str boundary = new_boundary();
    MultipartBody body(boundary);
    body.append_file(nb::str("file"), quoted_file_name(resolved.attr("name")), content, content_type);
    body.append_field(nb::str("thread_id"), thread_id);
    body.append_field(nb::str("user_id"), user_id);
    nb::bytes data = body.finish();

    nb::dict headers;
    headers["Content-Type"] = nb::str("multipart/form-data; boundary=") + boundary;
    if (py::is_nonempty_str(token)) {
        headers[token_key::kAuthorizationHeader] = token;
        headers[token_key::kUserTokenHeader] = token;
    }
    if (py::len(user_id) > 0) headers["x-user-id"] = user_id;

    // A redirect is a failed upload: the file was not stored where it was sent.
    service_http::Request request{endpoint,
                                  "POST",
                                  data,
                                  headers,
                                  upload_timeout_seconds(data.size()),
                                  service_http::Redirects::Refuse,
                                  placeholder_address::Service::FileService};
    nb::bytes reply = service_http::send(request, &file_service_wording);
    nb::str text = service_http::reply_text(request, reply, &file_service_json_wording);
    if (py::truthy(debug)) {
        // Control characters go first: removed after masking, they could join a split token back whole.
        // The reply is shown whole, masked piece by piece.
        const nb::object tokens[] = {nb::borrow(token)};
        console_io::write_out("[DEBUG][FILE_API][RESPONSE] ");
        redact::mask_in_pieces(text::strip_control(text), redact::maskable_only(tokens),
                               [](std::string_view piece) { console_io::write_out(piece); });
        console_io::write_out("\n");
    }
    nb::str relative_path =
        relative_path_of(service_http::reply_json(request, text, &file_service_json_wording, false), token);

    nb::dict entry;
    entry["file_path"] = relative_path;
    entry["type"] = content_type;
    entry["description"] = attachment.attr("description");
    return entry;
}

void hold_upload_step(nb::handle bound_upload_attachment_sync) {
    g_upload_step.keep(nb::borrow(bound_upload_attachment_sync));
}

Task<nb::object> upload_attachments(nb::str base_url, nb::str user_id, nb::str thread_id, nb::list attachments,
                                    nb::object token, nb::object debug) {
    arg_checks::text_or_none(token, "upload_attachments", "token");
    nb::object debug_switch = nb::bool_(py::truthy(debug));
    nb::list entries;
    nb::handle upload_one = g_upload_step.get();
    nb::handle functools = py::import("functools");
    for (size_t i = 0; i < py::len(attachments); ++i) {
        nb::object job = functools.attr("partial")(
            upload_one, nb::arg("base_url") = base_url, nb::arg("user_id") = user_id, nb::arg("thread_id") = thread_id,
            nb::arg("attachment") = attachments[i], nb::arg("token") = token, nb::arg("debug") = debug_switch);
        // The awaiter alone holds the future while suspended: the future's callbacks reach this
        // task, and a frame local is a link the garbage collector cannot see.
        auto upload =
            py_await(py::import("asyncio").attr("get_running_loop")().attr("run_in_executor")(nb::none(), job));
        job.reset();
        entries.append(co_await upload);
    }
    co_return entries;
}

}  // namespace cli::upload_gate
