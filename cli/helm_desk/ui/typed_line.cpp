#include "cli/helm_desk/ui/typed_line.hpp"

#include <string_view>

#include "cli/common/py.hpp"

namespace cli::helm_desk {

namespace {

std::u32string code_points(nb::handle text) {
    Py_UCS4* copy = PyUnicode_AsUCS4Copy(text.ptr());
    if (copy == nullptr) throw nb::python_error();
    std::u32string out(reinterpret_cast<const char32_t*>(copy), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(copy);
    return out;
}

// The key's name as the toolkit's key bindings spell it ("left", "c-a"), or the character typed.
std::string key_name(nb::handle key_press) {
    nb::object key = key_press.attr("key");
    return py::utf8(nb::getattr(key, "value", key));
}

}  // namespace

bool TypedLine::take(nb::handle key_press) {
    const std::string name = key_name(key_press);
    if (name == "c-m" || name == "c-j") {
        ending_ = Ending::kEnter;
        return true;
    }
    // Reports the prompt line drops (it asks for neither: toolkit_input_guard.hpp), and keys the
    // toolkit ignores, leave the text as it is.
    if (name == "<cursor-position-response>" || name == "<vt100-mouse-event>" || name == "<ignore>") return false;
    if (!known_) return false;
    nb::object data = key_press.attr("data");
    const bool one_line = text_.find(U'\n') == std::u32string::npos;
    if (name == "<bracketed-paste>") {
        // The toolkit pastes with "\n" for every line ending.
        insert(data.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n"));
    } else if (name == "c-d" && text_.empty()) {
        ending_ = Ending::kEndOfInput;
        return true;
    } else if (name == "c-d") {
        if (cursor_ > 0) erase(cursor_, cursor_ + 1);  // deletes only with text before the cursor
    } else if (name == "c-h") {
        if (cursor_ > 0) erase(cursor_ - 1, cursor_);
    } else if (name == "delete") {
        erase(cursor_, cursor_ + 1);
    } else if (!one_line) {
        known_ = false;  // the moves below stop at line ends
    } else if (name == "left" || name == "c-b") {
        if (cursor_ > 0) --cursor_;
    } else if (name == "right" || name == "c-f") {
        if (cursor_ < text_.size()) ++cursor_;
    } else if (name == "home" || name == "c-a") {
        cursor_ = 0;
    } else if (name == "end" || name == "c-e") {
        cursor_ = text_.size();
    } else if (name == "c-k") {
        erase(cursor_, text_.size());
    } else if (name == "c-u") {
        erase(0, cursor_);
    } else if (py::len(nb::str(name.c_str())) == 1 && py::truthy(data.attr("isprintable")())) {
        insert(data);
    } else {
        known_ = false;
    }
    return false;
}

void TypedLine::insert(nb::handle data) {
    std::u32string added = code_points(data);
    text_.insert(cursor_, added);
    cursor_ += added.size();
}

void TypedLine::erase(size_t from, size_t to) {
    if (to > text_.size()) to = text_.size();
    if (from >= to) return;
    text_.erase(from, to - from);
    if (cursor_ > from) cursor_ = cursor_ >= to ? cursor_ - (to - from) : from;
}

nb::str TypedLine::text() const {
    return nb::steal<nb::str>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text_.data(), static_cast<Py_ssize_t>(text_.size())));
}

}  // namespace cli::helm_desk
