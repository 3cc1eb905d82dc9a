// C++20 coroutines presented to Python as coroutine objects.
//
// A body is written as `Task body(Ref a, Ref b) { ...; co_return value; }`.
// Inside it, `co_await x` on any Python awaitable delegates to x exactly as
// `await x` does in an `async def`: what x yields goes out to the event loop,
// its return value comes back as the Ref result, its exception comes back as
// a thrown PyError, and throw() from the loop goes to x first.
// `co_await await_call{f, args...}` awaits a call (see call.hpp).
//
// make_coroutine() wraps a body in the Python object the event loop drives
// (send, throw, close, __await__, am_send), with the semantics of CPython's
// native coroutines.
#pragma once

#include "runtime/traceback.hpp"

#include <coroutine>
#include <optional>

namespace rt {

// What a suspended body and its driver share.
struct CoState {
    Frame frame;                           // traceback name and current line
    PyObject* qualname = nullptr;          // borrowed, for a coroutine object made later
    Ref result;                            // the co_return value
    std::optional<PyError> error;          // the exception that left the body
    Ref delegate;                          // the iterator being awaited
    Ref yielded;                           // what it yielded last, for the loop
    Ref inbound;                           // the value of the pending co_await
    std::optional<PyError> inbound_error;  // or its exception
};

// A body of this module's own, created by its function but not started.
struct Started {
    std::coroutine_handle<> handle;
    CoState* state = nullptr;
};

struct await_call;
struct call;

// `co_await awaitable` inside a body. With `body` set, the awaitable is
// a body of this module's own: it runs right here, as part of the
// awaiting body's step, and becomes a coroutine object only if it suspends.
struct PyAwait {
    CoState& state;
    Ref awaitable;
    Started body = {};

    bool await_ready() const noexcept { return false; }
    // Makes the first send into the awaitable at once: one that finishes
    // without suspending never goes through the event loop.
    bool await_suspend(std::coroutine_handle<>) noexcept;
    Ref await_resume();
};

class Task {
public:
    struct promise_type : CoState {
        // Frames come from a small pool of recently freed ones (see
        // coroutine.cpp): a call of an async function costs no allocation.
        static void* operator new(std::size_t size);
        static void operator delete(void* frame, std::size_t size) noexcept;

        Task get_return_object() noexcept { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Ref value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept;
        PyAwait await_transform(Ref awaitable) noexcept { return PyAwait{*this, std::move(awaitable)}; }
        // `co_await await_call{f, args...}`: await f(args...).
        PyAwait await_transform(await_call&& awaited) noexcept;
        // Awaiting a call is spelt co_await await_call{...}.
        PyAwait await_transform(call&&) = delete;
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    std::coroutine_handle<promise_type> release() noexcept { return std::exchange(handle_, {}); }
    // The body, not started, for an awaiting body to run (see PyAwait).
    Started start(PyObject* name, PyObject* qualname) noexcept {
        auto h = release();
        h.promise().frame.name = name;
        h.promise().qualname = qualname;
        return Started{h, &h.promise()};
    }

private:
    explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

// The Python coroutine object for a body that has not started (Task::start
// gives it its name and qualified name).
Ref make_coroutine(Started body);

// Readies the coroutine types and registers them with
// collections.abc.Coroutine. Idempotent.
void init_coroutine_types();

}  // namespace rt
