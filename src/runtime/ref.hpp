// Owned references to Python objects.
//
// A Ref owns one strong reference and releases it when it goes away. It is
// move-only: a second owner is made explicitly with copy(). It converts to a
// borrowed PyObject* implicitly, so a Ref (or a temporary one) can be handed
// to any helper that only looks at an object. No code outside this header
// calls Py_INCREF or Py_DECREF.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace rt {

class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (which may be null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Makes a new reference to a borrowed object (which may be null).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref copy() const noexcept { return borrow(p_); }
    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }
    // Hands the reference to the caller (for returning into CPython).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Py_CLEAR(p_); }

    bool is_null() const noexcept { return p_ == nullptr; }
    bool is_none() const noexcept { return p_ == Py_None; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

}  // namespace rt
