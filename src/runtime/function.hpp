// Functions and methods whose bodies are C++.
//
// A Signature describes one Python-visible function: its names, definition
// line, parameters (all positional-or-keyword and required, optionally
// followed by **kwargs), annotations and docstring. The templates below turn
// a body — `Ref body(Ref a, ...)` or, for an async function,
// `Task body(Ref a, ...)` — into a callable that checks its arguments first,
// runs the body in its own traceback frame and never lets a C++ exception
// reach the interpreter.
//
//   module_function<S, body>()  a built-in function object of the module
//   method<S, body>()           a function-like object that binds like a
//                               Python function (for class namespaces)
//   closure<S, body>(captured)  a no-argument built-in function whose body
//                               receives `captured`
#pragma once

#include "runtime/coroutine.hpp"

#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

// What a parameter accepts.
enum class Accept {
    any,         // any object
    exact_str,   // exactly a str: None and subclasses are refused
    exact_list,  // exactly a list: None and subclasses are refused
    integer,     // an int, or any number converted with int()
};

struct Param {
    const char* name;
    Accept accept = Accept::any;
};

struct Signature {
    const char* name;      // plain name: "_kline"
    const char* qualname;  // "IOpKline._kline"; the plain name for module functions
    int line;              // the definition line that argument errors report
    std::vector<Param> params;
    std::vector<std::pair<const char*, const char*>> annotations;  // name -> annotation text
    const char* doc = nullptr;
    bool varkw = false;  // also takes any keyword arguments, passed as one dict

    // Made on first use and kept for the process.
    mutable PyObject* name_obj = nullptr;
    mutable PyObject* qualname_obj = nullptr;
    mutable PyObject* dotted_obj = nullptr;  // module + "." + qualname
};

// The module's dotted name and the source path its entries report; set once
// at start-up, before any function is made.
void set_module_identity(PyObject* module_name, PyObject* filename);
PyObject* module_name() noexcept;

namespace detail {

struct KwView {
    PyObject* const* keys;
    PyObject* const* values;
    Py_ssize_t count;
};

inline KwView kw_view(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (kwnames == nullptr) return KwView{nullptr, args + nargs, 0};
    return KwView{&PyTuple_GET_ITEM(kwnames, 0), args + nargs, PyTuple_GET_SIZE(kwnames)};
}

PyObject* make_name(const Signature& s);
PyObject* make_qualname(const Signature& s);
PyObject* dotted_of(const Signature& s);

// The signature's names as interned strings, made on first use.
inline PyObject* name_of(const Signature& s) { return s.name_obj != nullptr ? s.name_obj : make_name(s); }
inline PyObject* qualname_of(const Signature& s) {
    return s.qualname_obj != nullptr ? s.qualname_obj : make_qualname(s);
}

// Fills values[0 .. params] (and values[params] with the **kwargs dict when
// the signature has it). On failure sets the TypeError and returns false.
bool parse(const Signature& s, PyObject* const* args, Py_ssize_t nargs, KwView kw, Ref* values);

using InvokeFn = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, KwView kw);
// An async function's body for the arguments, not started; empty, with the
// Python error set, when the arguments do not fit.
using StartFn = Started (*)(PyObject* const* args, Py_ssize_t nargs, KwView kw);

Ref new_function_object(const Signature& s, InvokeFn invoke, StartFn start);
Ref new_builtin(PyMethodDef* def, PyObject* self);

// Whether each value is one its parameter accepts, converted where it
// converts; on failure the TypeError is set.
bool accepted(const Signature& s, Ref* values);

// parse() for a body of N parameters; the common call, every parameter by
// position and of a type its parameter takes as it is, is read here.
template <const Signature& S, std::size_t N>
bool parse_for(PyObject* const* args, Py_ssize_t nargs, KwView kw, Ref* values) {
    if (static_cast<std::size_t>(nargs) != N || kw.count != 0 || S.varkw) return parse(S, args, nargs, kw, values);
    for (std::size_t i = 0; i < N; ++i) values[i] = Ref::borrow(args[i]);
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* v = values[i].get();
        switch (S.params[i].accept) {
            case Accept::any:
                continue;
            case Accept::exact_str:
                if (PyUnicode_CheckExact(v)) continue;
                break;
            case Accept::exact_list:
                if (PyList_CheckExact(v)) continue;
                break;
            case Accept::integer:
                if (PyLong_CheckExact(v)) continue;
                break;
        }
        return accepted(S, values);
    }
    return true;
}

template <class R, class... A>
constexpr std::size_t arity(R (*)(A...)) {
    return sizeof...(A);
}

template <class R, class... A>
constexpr bool all_by_value_refs(R (*)(A...)) {
    return (std::is_same_v<A, Ref> && ...);
}

template <class R, class... A>
constexpr bool returns_task(R (*)(A...)) {
    return std::is_same_v<R, Task>;
}

template <auto Body, std::size_t... I>
auto call_body(Ref* values, std::index_sequence<I...>) {
    return Body(std::move(values[I])...);
}

// Runs a synchronous body in its own frame; exceptions get the frame's entry
// (its name is looked up only then).
template <auto Body, std::size_t N>
PyObject* run_sync(const Signature& s, Ref* values) noexcept {
    Frame frame{nullptr, s.line};
    FrameScope scope(frame);
    try {
        return call_body<Body>(values, std::make_index_sequence<N>{}).release();
    } catch (...) {
        restore_from_cxx(std::current_exception());
        PyError e = PyError::fetch();
        add_traceback(e, dotted_of(s), current_line());
        e.restore();
        return nullptr;
    }
}

template <const Signature& S, auto Body>
Started start(PyObject* const* args, Py_ssize_t nargs, KwView kw) noexcept {
    // A suspended body keeps its arguments: they must be owned values.
    static_assert(all_by_value_refs(Body), "coroutine bodies take their parameters as Ref by value");
    constexpr std::size_t N = arity(Body);
    Ref values[N > 0 ? N : 1];
    if (!parse_for<S, N>(args, nargs, kw, values)) return {};
    try {
        return call_body<Body>(values, std::make_index_sequence<N>{}).start(name_of(S), qualname_of(S));
    } catch (...) {
        restore_from_cxx(std::current_exception());
        return {};
    }
}

template <const Signature& S, auto Body>
PyObject* invoke(PyObject* const* args, Py_ssize_t nargs, KwView kw) noexcept {
    if constexpr (returns_task(Body)) {
        // Calling an async function only creates its coroutine.
        Started body = start<S, Body>(args, nargs, kw);
        if (!body.handle) return nullptr;
        try {
            return make_coroutine(body).release();
        } catch (...) {
            restore_from_cxx(std::current_exception());
            return nullptr;
        }
    } else {
        constexpr std::size_t N = arity(Body);
        Ref values[N > 0 ? N : 1];
        if (!parse_for<S, N>(args, nargs, kw, values)) return nullptr;
        return run_sync<Body, N>(S, values);
    }
}

template <const Signature& S, auto Body>
PyObject* fastcall_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return invoke<S, Body>(args, nargs, kw_view(args, nargs, kwnames));
}

// A body that receives the function's bound object (the module, or what a
// closure captured) and takes no arguments.
template <const Signature& S, auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    Ref values[1] = {Ref::borrow(self)};
    return run_sync<Body, arity(Body)>(S, values);
}

}  // namespace detail

template <const Signature& S, auto Body>
Ref module_function() {
    if constexpr (detail::arity(Body) == 0) {
        static PyMethodDef def{S.name, +[](PyObject*, PyObject*) -> PyObject* {
                                   Ref* none = nullptr;
                                   return detail::run_sync<Body, 0>(S, none);
                               },
                               METH_NOARGS, S.doc};
        return detail::new_builtin(&def, nullptr);
    } else {
        static PyMethodDef def{S.name,
                               reinterpret_cast<PyCFunction>(
                                   reinterpret_cast<void (*)()>(&detail::fastcall_entry<S, Body>)),
                               METH_FASTCALL | METH_KEYWORDS, S.doc};
        return detail::new_builtin(&def, nullptr);
    }
}

template <const Signature& S, auto Body>
Ref method() {
    if constexpr (detail::returns_task(Body))
        return detail::new_function_object(S, &detail::invoke<S, Body>, &detail::start<S, Body>);
    else
        return detail::new_function_object(S, &detail::invoke<S, Body>, nullptr);
}

template <const Signature& S, auto Body>
Ref closure(Ref captured) {
    static_assert(detail::arity(Body) == 1, "a closure body takes what it captured");
    static PyMethodDef def{S.name, &detail::noargs_entry<S, Body>, METH_NOARGS, S.doc};
    return detail::new_builtin(&def, captured);
}

}  // namespace rt
