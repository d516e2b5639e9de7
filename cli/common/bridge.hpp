// C++20 coroutines that Python (asyncio) drives as ordinary coroutine objects.
//
//   cli::Task<nb::object> fetch(nb::object client) {
//       nb::object reply = co_await cli::py_await(client.attr("recv")());   // any Python awaitable
//       int n = co_await count_items(reply);                                // another Task, no Python
//       co_return reply;
//   }
//   cli::def_coroutine(m, "fetch", &fetch, "Fetches the client's next reply.");  // `async def fetch(client)`
//   cli::def_coroutine(cls, "run", &Thing::run, "Runs the thing.", nb::keep_alive<0, 1>());  // keeps `self`
//
// Rules (see design notes on the async bridge):
// - A Task starts suspended: calling the function runs nothing until it is awaited or driven. One that
//   Python collects without ever starting warns "coroutine '<qualname>' was never awaited".
// - A Task reaches Python only named: through def_coroutine (the name it is bound under) or
//   to_coroutine (a name the caller gives), so task reprs and warnings say which it is.
// - A Task is awaited once: awaiting it again, or awaiting an empty one, raises RuntimeError.
// - `co_await py_await(x)` behaves like `yield from x.__await__()`; a Python exception raised there
//   arrives as nb::python_error (CancelledError included). Catch, clean up and rethrow; never
//   `co_await` inside a catch handler (save std::current_exception(), leave the handler, await, rethrow).
// - Exceptions leaving the outermost Task reach Python as: the original Python exception for
//   nb::python_error, MemoryError for std::bad_alloc, RuntimeError(what()) for other std::exception.
// - Never hold a C++ lock across a co_await, and don't keep Python objects that can reach their own
//   task in frame locals across awaits (the garbage collector cannot see frame locals).
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

namespace cli {

namespace nb = nanobind;

namespace bridge_detail {

// Drives one chain of C++ frames: each resumption goes through this loop ("trampoline") rather than
// symmetric transfer, so deep chains never grow the native stack.
struct Driver {
    std::coroutine_handle<> next;         // frame to resume next
    struct PyAwaiter* pending = nullptr;  // leaf frame waiting on a Python awaitable
};

Driver* current_driver() noexcept;

// Live C++ coroutine frames of this extension module (each module links its own copy). Frames are made
// and destroyed only under the GIL, so a plain counter is exact; it lets tests see leaked frames.
extern std::size_t live_frame_count;

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    PromiseBase() noexcept { ++live_frame_count; }
    ~PromiseBase() { --live_frame_count; }
    PromiseBase(const PromiseBase&) = delete;
    PromiseBase& operator=(const PromiseBase&) = delete;

    std::suspend_always initial_suspend() const noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <typename P>
        void await_suspend(std::coroutine_handle<P> self) const noexcept {
            if (auto cont = self.promise().continuation) current_driver()->next = cont;
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise;

}  // namespace bridge_detail

template <typename T = void>
class [[nodiscard]] Task {
public:
    using promise_type = bridge_detail::Promise<T>;
    using value_type = T;
    using handle_type = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(handle_type h) noexcept : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    handle_type handle() const noexcept { return handle_; }
    handle_type release() noexcept { return std::exchange(handle_, {}); }
    explicit operator bool() const noexcept { return bool(handle_); }

    // Awaiting a Task from another Task: the child runs on the same driver, no Python involved.
    // A task runs once: awaiting an empty (moved-from) task, or one awaited before (its frame has run
    // or is running), does not suspend and raises RuntimeError instead of resuming a spent frame.
    struct Awaiter {
        handle_type child;
        bool spent;
        explicit Awaiter(handle_type h) noexcept : child(h), spent(h && (h.promise().continuation || h.done())) {}
        bool await_ready() const noexcept { return !child || spent; }
        void await_suspend(std::coroutine_handle<> parent) const noexcept {
            child.promise().continuation = parent;
            bridge_detail::current_driver()->next = child;
        }
        T await_resume() {
            if (!child) throw std::logic_error("awaiting an empty task");
            if (spent) throw std::logic_error("task awaited twice");
            return child.promise().take();
        }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }
    Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }

private:
    void reset() noexcept {
        if (handle_) handle_.destroy();
        handle_ = {};
    }
    handle_type handle_;
};

namespace bridge_detail {

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept { return Task<T>(std::coroutine_handle<Promise>::from_promise(*this)); }
    template <typename U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(std::exchange(error, nullptr));
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept { return Task<void>(std::coroutine_handle<Promise>::from_promise(*this)); }
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(std::exchange(error, nullptr));
    }
};

// A leaf frame suspended on a Python awaitable. The driver feeds the awaitable's iterator and stores
// its outcome here before resuming the frame.
struct PyAwaiter {
    nb::object iter;    // the awaitable's iterator (from __await__)
    nb::object result;  // its return value
    nb::object error;   // or the exception it raised
    std::coroutine_handle<> frame;

    explicit PyAwaiter(nb::handle awaitable);
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        frame = h;
        current_driver()->pending = this;
    }
    nb::object await_resume();
};

// Type-erased root of a chain, owned by the Python coroutine object.
struct RootBase {
    virtual ~RootBase() = default;
    virtual std::coroutine_handle<> handle() const noexcept = 0;
    // Result of the finished root as a new Python reference; sets a Python error and returns null
    // when the root ended with an exception.
    virtual PyObject* result() noexcept = 0;
};

PyObject* set_python_error_from(std::exception_ptr error) noexcept;

template <typename T>
struct Root final : RootBase {
    Task<T> task;  // owns the outermost frame; destroying it destroys the whole chain
    typename Task<T>::handle_type h;
    explicit Root(Task<T>&& t) : task(std::move(t)), h(task.handle()) {}
    std::coroutine_handle<> handle() const noexcept override { return h; }
    PyObject* result() noexcept override {
        auto& p = h.promise();
        if (p.error) return set_python_error_from(std::exchange(p.error, nullptr));
        try {
            if constexpr (std::is_void_v<T>) {
                return Py_NewRef(Py_None);
            } else {
                return nb::cast(std::move(*p.value)).release().ptr();
            }
        } catch (...) {
            return set_python_error_from(std::current_exception());
        }
    }
};

// Wraps a root in a new Python coroutine object (new reference), or null with an error set.
PyObject* make_coroutine(RootBase* root, PyObject* name, PyObject* qualname) noexcept;

}  // namespace bridge_detail

// The names a coroutine shows Python (`__name__`, `__qualname__`), as an `async def` shows its
// function's. Interned once per binding and held by the bound function, which lives as long as
// the module or class it is bound on.
struct CoroutineName {
    nb::object name;
    nb::object qualname;
};

// A Task on its way out of a bound function, with the name it was bound under.
template <typename T>
struct BoundTask {
    Task<T> task;
    const CoroutineName* name = nullptr;
};

namespace bridge_detail {

// The names for `name` bound on `scope`: a module's function, or a class's method (`Class.name`).
CoroutineName coroutine_name(nb::handle scope, const char* name);

// The bound callable: calls the coroutine function and tags its Task with the binding's names, which
// the callable holds. Each overload keeps the exact parameter list, so nanobind sees the signature it
// would see unwrapped.
template <typename T, typename... Args>
auto named(Task<T> (*f)(Args...), CoroutineName n) {
    return [f, n = std::move(n)](Args... args) -> BoundTask<T> { return {f(std::forward<Args>(args)...), &n}; };
}
template <typename T, typename C, typename... Args>
auto named(Task<T> (C::*f)(Args...), CoroutineName n) {
    return [f, n = std::move(n)](C& self, Args... args) -> BoundTask<T> {
        return {(self.*f)(std::forward<Args>(args)...), &n};
    };
}
template <typename T, typename C, typename... Args>
auto named(Task<T> (C::*f)(Args...) const, CoroutineName n) {
    return [f, n = std::move(n)](const C& self, Args... args) -> BoundTask<T> {
        return {(self.*f)(std::forward<Args>(args)...), &n};
    };
}
template <typename F, typename T, typename L, typename... Args>
auto named_call(F&& f, Task<T> (L::*)(Args...) const, CoroutineName n) {
    return [f = std::forward<F>(f), n = std::move(n)](Args... args) -> BoundTask<T> {
        return {f(std::forward<Args>(args)...), &n};
    };
}
template <typename F>
    requires requires { &std::decay_t<F>::operator(); }
auto named(F&& f, CoroutineName n) {
    return named_call(std::forward<F>(f), &std::decay_t<F>::operator(), std::move(n));
}

}  // namespace bridge_detail

// Binds a coroutine function (a function, member function or lambda returning Task<T>) on a module or
// class, with its one-line docstring `doc` (the first line of its header's comment). Python sees an
// `async def` whose coroutine objects carry the name it is bound under; the names are made once
// here, so a call costs no string work.
template <typename Scope, typename Func, typename... Extra>
Scope& def_coroutine(Scope& scope, const char* name, Func&& f, const char* doc, const Extra&... extra) {
    scope.def(name, bridge_detail::named(std::forward<Func>(f), bridge_detail::coroutine_name(scope, name)), doc,
              extra...);
    return scope;
}

// `co_await py_await(x)`: awaits any Python awaitable (coroutine, Future, Task, object with __await__).
inline bridge_detail::PyAwaiter py_await(nb::handle awaitable) { return bridge_detail::PyAwaiter(awaitable); }
// A temporary (`co_await py_await(loop.attr("run_in_executor")(...))`) is taken over and released once
// its iterator is known: temporaries live in the frame across the suspension, where the garbage
// collector cannot see them, and a future kept there would keep an abandoned task alive forever.
inline bridge_detail::PyAwaiter py_await(nb::object&& awaitable) {
    nb::object owned = std::move(awaitable);
    return bridge_detail::PyAwaiter(owned);
}

// Hands a Task that C++ starts itself to Python as a coroutine object (e.g. for asyncio.create_task),
// named `qualname` ("Class.method" or "function"). Meant for tasks started now and then: the name is
// interned on each call.
nb::object to_coroutine(bridge_detail::RootBase* root, const char* qualname);
template <typename T>
nb::object to_coroutine(Task<T>&& task, const char* qualname) {
    return to_coroutine(new bridge_detail::Root<T>(std::move(task)), qualname);
}

// Number of C++ coroutine frames alive in the calling extension module.
inline std::size_t live_coroutine_frames() noexcept { return bridge_detail::live_frame_count; }

// Convenience: the running loop's `asyncio.sleep(seconds)`.
Task<void> sleep(double seconds);

}  // namespace cli

namespace nanobind::detail {

// A plain Task<T> never crosses to Python: binding one without a name does not compile.
template <typename T>
struct type_caster<cli::Task<T>> {
    static_assert(sizeof(T*) == 0, "bind coroutine functions with cli::def_coroutine, which names them");
};

// Functions bound with cli::def_coroutine return a named Python coroutine object.
template <typename T>
struct type_caster<cli::BoundTask<T>> {
    NB_TYPE_CASTER(cli::BoundTask<T>, const_name("collections.abc.Coroutine"))
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(cli::BoundTask<T>&& bound, rv_policy, cleanup_list*) noexcept {
        return cli::bridge_detail::make_coroutine(new cli::bridge_detail::Root<T>(std::move(bound.task)),
                                                  bound.name->name.ptr(), bound.name->qualname.ptr());
    }
};

}  // namespace nanobind::detail
