// Calls as Python writes them.
//
//   call{f, a, b}                       f(a, b)
//   call{method(o, "name"_n), a}        o.name(a)
//   call{f, a, kw{"orient"_n, v}}       f(a, orient=v)
//
// Written with braces, the callee and then every argument are evaluated
// left to right, exactly as Python evaluates a call; C++ leaves the order of
// a function's arguments unspecified, so the statement helpers never take a
// callee and its arguments as separate function arguments.
//
// method(o, name) reads o.name as the interpreter's method call does: a
// function found on the type (and not shadowed on the instance) is called
// with o as its first argument, without making a bound-method object.
#pragma once

#include "runtime/coroutine.hpp"
#include "runtime/error.hpp"
#include "runtime/layout.hpp"
#include "runtime/names.hpp"

#include <type_traits>
#include <utility>

namespace rt {

// A keyword argument of a call.
struct kw {
    PyObject* name;
    PyObject* value;
};

// What a call site calls: func, with self as the first argument when set.
// self is the object method() was given, which its owner keeps alive to the
// end of the full expression that makes the call, so it is borrowed.
struct Callee {
    Ref func;
    PyObject* self = nullptr;
};

namespace detail {
Callee look_up_method(PyObject* o, Name name);

// Whether instance o (of a type with an instance dict) cannot hold the name
// whose function `found` remembers, judged from its inline values alone;
// false also when only the full look-up can tell.
inline bool surely_unshadowed(const NameSlot::MethodFound& found, PyObject* o, PyTypeObject* type) {
    layout::DictKeys* keys = layout::shared_keys(type);
    if (keys == nullptr || keys != found.keys || layout::inline_values(o) == nullptr) return false;
    if (found.index < 0) return keys->nentries == found.entries;
    PyObject** own = layout::value_slot(o, found.index);
    return own == nullptr || *own == nullptr;
}
}  // namespace detail

// o.name for a call: the method form where the interpreter would use it.
// A function the name's slot remembered for o's type, not shadowed on o,
// is read here; anything else looks it up (see api.cpp).
inline Callee method(PyObject* o, Name name) {
    PyTypeObject* type = Py_TYPE(o);
    if (!PyType_Check(o))
        for (const NameSlot::MethodFound& found : name.slot->meth)
            if (still_holds(found.type, found.tag, type) &&
                (type->tp_dictoffset == 0 || detail::surely_unshadowed(found, o, type)))
                return {Ref::borrow(found.func), o};
    if (PyObject* value = detail::remembered_module_value(name.slot, o)) return {Ref::borrow(value), nullptr};
    return detail::look_up_method(o, name);
}

namespace detail {

template <class T>
constexpr bool is_kw = std::is_same_v<std::remove_cvref_t<T>, kw>;

// Keywords come after every positional argument, as in Python.
template <class... A>
constexpr bool keywords_last() {
    bool seen_kw = false, ok = true;
    ((is_kw<A> ? (void)(seen_kw = true) : (void)(ok = ok && !seen_kw)), ...);
    return ok;
}

inline PyObject* arg_of(PyObject* o) noexcept { return o; }
inline PyObject* arg_of(const Ref& r) noexcept { return r.get(); }
inline PyObject* arg_of(Name n) noexcept { return n.get(); }

// Keyword names as a tuple (the vectorcall kwnames).
Ref keyword_names(PyObject* const* names, std::size_t n);

// func(*args) by vectorcall, where args[-1] may be overwritten. Two calls
// take a shorter way than the generic call path, with the same outcome:
// one of this module's own built-in functions (the very object the module
// made, checked by its definition) is entered directly, and a function
// written in Python whose entry point is the interpreter's own is entered
// there without the generic path's check of the result, which such a
// function always passes.
PyObject* dispatch(PyObject* func, PyObject* const* args, std::size_t nargs, PyObject* kwnames);

// The calling conventions of built-in methods that dispatch() enters
// directly: fast-call (with or without keywords), one argument, none.
constexpr bool enterable_form(int form) {
    return form == METH_FASTCALL || form == (METH_FASTCALL | METH_KEYWORDS) || form == METH_O || form == METH_NOARGS;
}

inline Ref vectorcall(PyObject* func, PyObject** start, std::size_t nargs, PyObject* kwnames) {
    return check(dispatch(func, start, nargs, kwnames));
}

template <std::size_t NPos, std::size_t NKw>
struct ArgVector {
    // [0] spare (PY_VECTORCALL_ARGUMENTS_OFFSET), [1] self, then the
    // positional values and the keyword values.
    // Every slot the call reads is written before it: no clearing.
    PyObject* argv[2 + NPos + NKw];
    PyObject* names[NKw > 0 ? NKw : 1];
    std::size_t pos = 0, key = 0;

    template <class A>
    void put(const A& a) noexcept {
        if constexpr (is_kw<A>) {
            names[key] = a.name;
            argv[2 + NPos + key++] = a.value;
        } else {
            argv[2 + pos++] = arg_of(a);
        }
    }
};

// Lays out self (when set) and the arguments as a vectorcall and hands
// them to `to(start, nargs, kwnames)`.
template <class To, class... A>
decltype(auto) with_arguments(PyObject* self, To&& to, const A&... args) {
    static_assert(keywords_last<A...>(), "keyword arguments follow the positional ones");
    constexpr std::size_t nkw = (std::size_t{0} + ... + (is_kw<A> ? 1 : 0));
    constexpr std::size_t npos = sizeof...(A) - nkw;
    ArgVector<npos, nkw> v;
    (v.put(args), ...);
    v.argv[1] = self;
    PyObject** start = self != nullptr ? v.argv + 1 : v.argv + 2;
    std::size_t nargs = npos + (self != nullptr ? 1 : 0);
    if constexpr (nkw == 0) {
        return to(start, nargs, nullptr);
    } else {
        Ref kwnames = keyword_names(v.names, nkw);
        return to(start, nargs, kwnames.get());
    }
}

template <class... A>
Ref invoke(PyObject* func, PyObject* self, const A&... args) {
    return with_arguments(
        self, [func](PyObject** start, std::size_t nargs, PyObject* kwnames) {
            return vectorcall(func, start, nargs, kwnames);
        },
        args...);
}

// When func is one of this module's own async functions (checked by its
// type, which only this module makes), its body created for the arguments
// without a coroutine object; `own` tells whether it was. On an argument
// error the Python error is set and the body is empty.
Started start_own(PyObject* func, PyObject* const* args, std::size_t nargs, PyObject* kwnames, bool& own) noexcept;

// What `await f(args...)` awaits: f's own body, or what the call returned.
template <class... A>
void invoke_for_await(Started& body, Ref& awaitable, PyObject* func, PyObject* self, const A&... args) {
    with_arguments(
        self, [&](PyObject** start, std::size_t nargs, PyObject* kwnames) {
            bool own = false;
            body = start_own(func, start, nargs, kwnames, own);
            if (!own)
                awaitable = vectorcall(func, start, nargs, kwnames);
            else if (!body.handle)
                throw_current();
        },
        args...);
}

template <class... A>
Ref invoke_callee(const Callee& f, const A&... args) {
    return invoke(f.func.get(), f.self, args...);
}
template <class F, class... A>
Ref invoke_callee(const F& f, const A&... args) {
    return invoke(arg_of(f), nullptr, args...);
}

}  // namespace detail

// f(args...): see the top of this file. The result is the call's value.
struct call : Ref {
    template <class F, class... A>
    call(const F& f, const A&... args) : Ref(detail::invoke_callee(f, args...)) {}
};

// `co_await await_call{f, args...}` is `await f(args...)`: the callee and
// the arguments evaluated as call{} evaluates them, then the call, then the
// await. A coroutine function of this module's own runs its body inside
// the awaiting one, without the coroutine object Python would make and
// drop, unless the body suspends (then the object is made at that moment,
// in the state Python's would be in).
struct await_call {
    Started body;
    Ref awaitable;

    template <class... A>
    await_call(const Callee& f, const A&... args) {
        detail::invoke_for_await(body, awaitable, f.func.get(), f.self, args...);
    }
    template <class F, class... A>
    await_call(const F& f, const A&... args) {
        detail::invoke_for_await(body, awaitable, detail::arg_of(f), nullptr, args...);
    }
    await_call(await_call&& other) noexcept
        : body(std::exchange(other.body, {})), awaitable(std::move(other.awaitable)) {}
    await_call(const await_call&) = delete;
    await_call& operator=(const await_call&) = delete;
    ~await_call() {
        if (body.handle) body.handle.destroy();
    }
};

// f(**kwargs)
Ref call_with_kwargs(PyObject* f, PyObject* kwargs);

// f(arg) inside `try: ... except exc_type: pass`: the value, or null when
// f raised exc_type. Any other exception is thrown. The expected exception
// never becomes a C++ exception: it is cleared where it was raised.
Ref call_except(PyObject* exc_type, PyObject* f, PyObject* arg);

}  // namespace rt
