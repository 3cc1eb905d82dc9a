// A Python exception carried through C++ as a C++ exception.
//
// Every C API call that can fail goes through check(): on failure the raised
// exception is taken out of the interpreter (the error indicator is left
// clear, so destructors may call into Python while the stack unwinds) and
// thrown as a PyError. Only the entry points that CPython calls put it back.
#pragma once

#include "runtime/ref.hpp"

#include <exception>

namespace rt {

class PyError : public std::exception {
public:
    explicit PyError(Ref exc) noexcept : exc_(std::move(exc)) {}
    PyError(const PyError& other) noexcept : exc_(other.exc_.copy()) {}
    PyError(PyError&&) noexcept = default;
    PyError& operator=(PyError&&) noexcept = default;

    // Takes the raised exception out of the interpreter.
    static PyError fetch() noexcept;

    PyObject* value() const noexcept { return exc_.get(); }
    Ref take() noexcept { return std::move(exc_); }
    // `except T:` — true when the exception is an instance of T.
    bool matches(PyObject* type) const noexcept;
    // Puts the exception back into the interpreter as the raised one.
    void restore() noexcept;

    const char* what() const noexcept override { return "Python exception"; }

private:
    Ref exc_;
};

[[noreturn]] void throw_current();
[[noreturn]] void raise(PyObject* type, const char* format, ...);
[[noreturn]] void raise_object(Ref exc);

// Results of C API calls: a new reference or null with an exception set.
inline Ref check(PyObject* result) {
    if (result == nullptr) throw_current();
    return Ref::steal(result);
}
inline int check(int status) {
    if (status < 0) throw_current();
    return status;
}

// The statements of an `except` block run inside a Handling scope: while it
// lives, `error` is the exception being handled, as in Python (sys.exception()
// shows it, and an exception raised meanwhile gets it as __context__); when
// it ends, normally or by an exception, the one handled before is back.
//
//   std::optional<PyError> failure;
//   try { ... } catch (const PyError& e) { if (!e.matches(PyExc_Exception)) throw; failure = e; }
//   if (failure) { Handling handling(*failure); ...handler... }
class Handling {
public:
    explicit Handling(const PyError& error) noexcept;
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* saved_;  // owned: the handled exception of the enclosing level
};

// Converts whatever a C++ body threw into the interpreter's raised
// exception. Used only at the entry points CPython calls.
void restore_from_cxx(std::exception_ptr ep) noexcept;

}  // namespace rt
