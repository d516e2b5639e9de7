// What Python sees of a field kept as text_chunks per key (the renderer's `_stream_buffers`): a
// mutable mapping of key -> str that reads and writes through to the renderer's own dict, so a
// write through the field reaches the renderer and is never lost on a copy.
//
// Requires: every value of the dict is a text_chunks list (text_chunks.hpp). The view keeps that
// true: a value written through it must be a str (TypeError otherwise), and a failing update
// changes nothing. A read joins that key's pieces, in time linear in that text alone; the
// renderer's per-message appends never go through the view.
//
// The view is made afresh for each read of the field (`r._stream_buffers is r._stream_buffers` is
// false); every view of one renderer shows and changes the same dict.
//
// It is a MutableMapping (registered as one, each method written here), not a dict: `|`, `|=`,
// `copy()` and the copy module behave as with a dict (a copy is a plain dict of the texts), but code
// that wants a dict subclass refuses it, json.dumps included; `dict(view)` is the texts as a dict.
#pragma once

#include <cstddef>
#include <utility>

#include <nanobind/nanobind.h>

namespace cli::renderer {

namespace nb = nanobind;

class TextChunksMap {
public:
    explicit TextChunksMap(nb::dict chunks) : chunks_(std::move(chunks)) {}

    // Mapping reads: KeyError for a missing key, as a dict.
    nb::str get_item(nb::handle key) const;
    nb::object get(nb::handle key, nb::handle fallback) const;
    bool contains(nb::handle key) const;
    std::size_t size() const;
    nb::object iter() const;    // iter over the keys, in insertion order
    nb::dict snapshot() const;  // a plain dict of the texts, for ==, repr and copies

    // Mapping writes.
    void set_item(nb::handle key, nb::handle text);
    void del_item(nb::handle key);
    nb::object pop(nb::handle key, nb::handle fallback);  // fallback may be empty: KeyError then
    nb::tuple popitem();                                  // the newest entry; KeyError when empty
    nb::str setdefault(nb::handle key, nb::handle text);
    void clear();
    // Every entry of `texts` (anything `dict(texts)` accepts), then of `more`; checked whole
    // before any change.
    void update(nb::handle texts, nb::handle more);
    // The contents become those of `texts`, checked whole first (the field's assignment).
    void replace(nb::handle texts);

    // The view takes part in garbage collection (cli/common/collected.hpp): its dict's keys may
    // lead back to it.
    template <typename Visit>
    void visit_host_fields(Visit&& visit) {
        visit(chunks_);
    }

private:
    // The pieces of `key` (borrowed), or nullptr when it is missing.
    PyObject* find(nb::handle key) const;
    // Stores each text as pieces; every value already checked to be a str.
    void store_all(nb::dict texts);

    nb::dict chunks_;  // key -> text_chunks: the renderer's own dict
};

// Binds the view type (`_TextChunksMap`, registered as a collections.abc.MutableMapping).
void bind_text_chunks_map(nb::module_& m);

}  // namespace cli::renderer
