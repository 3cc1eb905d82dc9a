// C++20 coroutines presented to Python as coroutine objects.
//
// A body is written as `Task body(Ref a, Ref b) { ...; co_return value; }`.
// Inside it, `co_await x` on any Python awaitable delegates to x exactly as
// `await x` does in an `async def`: what x yields goes out to the event loop,
// its return value comes back as the Ref result, its exception comes back as
// a thrown PyError, and throw() from the loop goes to x first.
//
// make_coroutine() wraps a Task in the Python object the event loop drives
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
    Ref result;                            // the co_return value
    std::optional<PyError> error;          // the exception that left the body
    Ref delegate;                          // the iterator being awaited
    Ref yielded;                           // what it yielded last, for the loop
    Ref inbound;                           // the value of the pending co_await
    std::optional<PyError> inbound_error;  // or its exception
};

// `co_await awaitable` inside a body.
struct PyAwait {
    CoState& state;
    Ref awaitable;

    bool await_ready() const noexcept { return false; }
    // Makes the first send into the awaitable at once: one that finishes
    // without suspending never goes through the event loop.
    bool await_suspend(std::coroutine_handle<>) noexcept;
    Ref await_resume();
};

class Task {
public:
    struct promise_type : CoState {
        Task get_return_object() noexcept { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Ref value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept;
        PyAwait await_transform(Ref awaitable) noexcept { return PyAwait{*this, std::move(awaitable)}; }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    std::coroutine_handle<promise_type> release() noexcept { return std::exchange(handle_, {}); }

private:
    explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

// The Python coroutine object for a Task that has not started.
// `name` is also the name its body's traceback entries report.
Ref make_coroutine(Task task, PyObject* name, PyObject* qualname);

// Readies the coroutine types and registers them with
// collections.abc.Coroutine. Idempotent.
void init_coroutine_types();

}  // namespace rt
