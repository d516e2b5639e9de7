// The collection plan: a plan message made into a snapshot and shown as a panel, with each step's
// status taken from its own word or from its place against the step in progress.
#include <string>

#include "cli/common/errors.hpp"
#include "cli/common/py.hpp"
#include "cli/renderer/events/support.hpp"
#include "cli/renderer/render_output.hpp"
#include "cli/renderer/stream_renderer.hpp"

namespace cli::renderer {

namespace {

// Expects a dict, which step_records checks. step_index is copied as given, or "?" when the key is
// absent; description and status become stripped strings.
nb::dict step_record(nb::handle step) {
    nb::dict record;
    nb::dict source = nb::borrow<nb::dict>(step);
    record["step_index"] = source.contains("step_index") ? nb::object(source["step_index"]) : nb::object(nb::str("?"));
    record["description"] = py::strip(py::str_or(py::get(step, "description")));
    record["status"] = py::strip(py::str_or(py::get(step, "status")));
    return record;
}

// Step objects of a "steps" value. Whatever cannot be walked (a number, true) holds no steps, and
// the items of what can be walked that are not objects are skipped.
nb::list step_records(nb::handle raw_steps) {
    nb::list records;
    nb::object items;
    try {
        // PyObject_GetIter returns null with an error set for a value that cannot be iterated;
        // raising it here lets errors that is_ordinary accepts end in an empty list, while any
        // other error still propagates.
        items = nb::steal(PyObject_GetIter(raw_steps.ptr()));
        if (!items.is_valid()) throw nb::python_error();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return records;
    }
    // A string is iterable too, but its characters are not dicts, so it yields no records.
    for (nb::handle item : items)
        if (py::is_dict(item)) records.append(step_record(item));
    return records;
}

// An exact, case-sensitive match; callers lower-case and strip the word first.
bool word_in(const std::string& word, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (word == w) return true;
    return false;
}

}  // namespace

// Fields from the message come before the plan's own, and a plan that is not a dict counts as
// empty. Steps that are not objects are dropped, so "steps": [{...}, {...}, 7] with no total gives
// total_steps 2.
nb::object StreamRenderer::_normalize_collection_plan_snapshot(nb::dict msg) {
    nb::object raw_plan = py::get(msg, "plan");
    nb::dict plan = py::is_dict(raw_plan) ? nb::borrow<nb::dict>(raw_plan) : nb::dict();
    nb::object reasoning = py::first_true(msg, {"reasoning"}, py::first_true(plan, {"reasoning"}, nb::str("")));
    nb::object raw_steps = py::get(plan, "steps");
    nb::list records = py::truthy(raw_steps) ? step_records(raw_steps) : nb::list();
    nb::object total = py::get(msg, "total_steps");
    nb::object current =
        py::first_true(msg, {"current_step_index"}, py::first_true(plan, {"current_step_index"}, nb::str("-")));

    nb::dict snapshot;
    snapshot["reasoning"] = py::strip(py::str(reasoning));
    snapshot["steps"] = records;
    // A falsy total (missing, 0 or None) is replaced by the number of kept records.
    snapshot["total_steps"] = py::truthy(total) ? total : nb::object(nb::int_(py::len(records)));
    snapshot["current_step_index"] = current;
    return snapshot;
}

// Defaults are applied again, so a snapshot with missing fields still renders: without a total the
// step count is used, and without a current index "-" is used, which _coerce_step_index turns into
// None, leaving steps with unknown status words pending.
nb::object StreamRenderer::_build_collection_plan_renderable(nb::dict snapshot) {
    nb::str reasoning = py::strip(py::str_or(py::get(snapshot, "reasoning")));
    nb::object raw_steps = py::get(snapshot, "steps");
    // Only a non-empty list is walked; a tuple or any other iterable here shows no steps.
    nb::list steps = py::is_list(raw_steps) && py::len(raw_steps) ? nb::borrow<nb::list>(raw_steps) : nb::list();
    nb::object total = py::get(snapshot, "total_steps");
    if (!py::truthy(total)) total = nb::int_(py::len(steps));
    nb::object current = py::get(snapshot, "current_step_index");
    if (!py::truthy(current)) current = nb::str("-");
    nb::object current_number = _coerce_step_index(current);

    RichLine body;
    // Only the fixed header words are markup; the total and the reasoning go through text() and so
    // are never read as style tags.
    body.markup("[bold cyan]Collection plan[/bold cyan] (").text(py::str(total)).markup(" step(s))");
    if (py::len(reasoning)) body.newline().text(reasoning, "dim");
    // Each row is marker, index, ". " and description, such as a green check followed by "2. Fetch
    // logs".
    for (nb::handle step : steps) {
        nb::object index = py::is_dict(step) && nb::borrow<nb::dict>(step).contains("step_index")
                               ? nb::object(nb::borrow<nb::dict>(step)["step_index"])
                               : nb::object(nb::str("?"));
        nb::str description = py::strip(py::str_or(py::get(step, "description")));
        if (!py::len(description)) description = nb::str("(no description)");
        nb::str raw_status = py::strip(py::str_or(py::get(step, "status")));
        nb::object status = _resolve_collection_plan_status(index, raw_status, current_number);
        // The marker carries style tags, so it goes in as markup; the index and the description go
        // in as text.
        body.newline()
            .markup(py::utf8(_collection_plan_marker(nb::str(status))) + " ")
            .text(py::str(index))
            .markup(". ")
            .text(description);
    }
    return panel_class()(body.get(), nb::arg("border_style") = "cyan");
}

void StreamRenderer::_render_collection_plan(nb::dict msg) {
    _render_collection_plan_snapshot(nb::borrow<nb::dict>(_normalize_collection_plan_snapshot(msg)));
}

void StreamRenderer::_render_collection_plan_snapshot(nb::dict snapshot) {
    print_renderable(console, _build_collection_plan_renderable(snapshot));
}

// int() of the value, or None when that fails with an error is_ordinary accepts: "3" gives 3, "-"
// and "?" give None, and 2.7 gives 2.
nb::object StreamRenderer::_coerce_step_index(nb::object value) {
    try {
        return py::import("builtins").attr("int")(value);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::none();
    }
}

// A known status word decides first; only an unknown word falls back to the step's position. With
// current step 3, step 2 is completed, step 3 is current, step 4 is pending, and a step with index
// "?" is pending.
nb::object StreamRenderer::_resolve_collection_plan_status(nb::object step_index, nb::str raw_status,
                                                           nb::object current_step_number) {
    // PyLong_Check also accepts bool, since bool is a subclass of int in Python.
    if (!current_step_number.is_none() && !PyLong_Check(current_step_number.ptr()))
        raise(PyExc_TypeError, "current_step_number must be an integer or None");
    // Case and surrounding spaces do not matter: " Done " becomes "done" and counts as completed.
    const std::string word = py::utf8(py::lower(py::strip(raw_status)));
    if (word_in(word, {"completed", "complete", "done", "success"})) return nb::str("completed");
    if (word_in(word, {"in_progress", "running", "current", "active", "started"})) return nb::str("current");
    if (word_in(word, {"pending", "todo", "queued", "planned", "waiting"})) return nb::str("pending");
    nb::object position = _coerce_step_index(step_index);
    if (current_step_number.is_none() || position.is_none()) return nb::str("pending");
    if (position < current_step_number) return nb::str("completed");
    if (position.equal(current_step_number)) return nb::str("current");
    return nb::str("pending");
}

// In the ASCII forms the opening bracket is escaped so Rich prints "[x]" instead of reading it as
// a tag. Any status other than completed or current gets the pending marker.
nb::object StreamRenderer::_collection_plan_marker(nb::str status) {
    const std::string word = py::utf8(status);
    const bool unicode = _console_supports_unicode();
    if (word == "completed") return nb::str(unicode ? "[green]✓[/green]" : "[green]\\[x][/green]");
    if (word == "current") return nb::str(unicode ? "[bold cyan]◉[/bold cyan]" : "[bold cyan]\\[>][/bold cyan]");
    return nb::str(unicode ? "[dim]○[/dim]" : "[dim]\\[ ][/dim]");
}

}  // namespace cli::renderer
