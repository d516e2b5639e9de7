// Host objects an extension keeps while its module lives: imported modules, interned names, the
// types and functions it makes at load, bound methods of the standard library it calls per message.
// They are kept one way, in a Kept slot; never in a bare handle, a raw pointer or a leaked object.
//
//   Kept g_tokens_type;                                // made at load:
//   g_tokens_type.keep(make_record(m, "OAuthTokens", ...));
//
//   nb::handle sweep_threads() {                       // made on first use:
//       static Kept threads;
//       return threads.get_or_make([] { return nb::list(); });
//   }
//
// The contract:
// - Each extension (shared library) has one keeper (cli/common is compiled into each one), bound by
//   the module's entry (CLI_MODULE) to every module object made from it before the module's body
//   runs: one, or more when a module is imported again after `del sys.modules[...]`. The keeper owns
//   one reference to the value of every slot; a slot only points at it.
// - A module stays bound until its module object is freed (a weak reference to it tells the keeper)
//   or its dict drops the capsule `__cli_kept__` it holds, whichever comes first. Either may outlive
//   the other: at exit the host clears the dicts of modules that live on, and a replaced module is
//   freed when it is collected while anyone may still hold its dict (`vars(m)`). The keeper counts
//   its modules, as nanobind counts its own, and lets go when the last one is let go: every slot is
//   emptied first, then the values are released, so nothing kept outlives the interpreter. A value
//   asked for after that (exit-time code, or a function called through a namespace that outlived its
//   module) is made again and held until the process ends.
// - The own module (seams.hpp) is the module bound last that is still bound, borrowed: the module
//   owns the keeper's capsule, so a reference back would keep it alive for good.
// - One interpreter per process, with the GIL: the extensions are neither for subinterpreters nor
//   free-threaded. Slots are used under the GIL. Making a value may run Python code, and with it other
//   slots, or this slot from another thread: the first value kept wins and a later one is dropped.
// - A slot's value is borrowed: use it within the call, or take a reference (nb::borrow) to hold it.
// - Never keep an instance of a bound class, or anything that reaches one: the keeper is invisible
//   to the garbage collector, so the instance would outlive every other reference to it.
// - A slot is constant-initialised and trivially destroyed: as a namespace-scope or function-local
//   static it needs no guard and runs nothing at exit.
#pragma once

#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

namespace cli {

namespace nb = nanobind;

class Kept {
public:
    constexpr Kept() noexcept = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    // The value; RuntimeError before it is made, and once the keeper has let go (exit-time code
    // reaching a value made at load).
    nb::handle get() const {
        if (!value_) raise_released();
        return nb::handle(value_);
    }
    // A value is held.
    explicit operator bool() const noexcept { return value_ != nullptr; }

    // Keeps `value` (replacing the value held, which is released) and returns it.
    nb::handle keep(nb::object value);

    // The value, made by `make()` when there is none. `make` returns an nb::object (or a subclass),
    // never an attribute accessor, which would outlive the temporary it reads from.
    template <typename Make>
    nb::handle get_or_make(Make&& make) {
        static_assert(std::is_base_of_v<nb::object, std::invoke_result_t<Make&>>, "make() must return an nb::object");
        if (value_) return nb::handle(value_);
        nb::object made = std::forward<Make>(make)();
        if (value_) return nb::handle(value_);  // kept meanwhile (the making ran Python code)
        return keep(std::move(made));
    }

private:
    friend struct Keeper;
    [[noreturn]] static void raise_released();
    PyObject* value_ = nullptr;
};

// Binds this extension's keeper to its module `m` (see above), which becomes the own module; called
// by the module's entry.
void bind_keeper(nb::handle m);

// The own module (see above), borrowed; a null handle when no module is bound.
nb::handle own_module() noexcept;

}  // namespace cli
