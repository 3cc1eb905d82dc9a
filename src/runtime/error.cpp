/*
 * Moves Python exceptions between the interpreter's error indicator and C++ throws. fetch()
 * empties the indicator into a PyError, raise() sets it and throws at once, and restore() or
 * restore_from_cxx() fills it again. Handling works on another slot, the exception being handled,
 * so nested scopes must end in reverse order.
 */
#include "runtime/error.hpp"

#include <cstdarg>
#include <new>

namespace rt {

PyError PyError::fetch() noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    // A failure reported with no exception set becomes a SystemError, so the PyError still has an
    // object to hold.
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        exc = PyErr_GetRaisedException();
    }
    return PyError(Ref::steal(exc));
}

bool PyError::matches(PyObject* type) const noexcept {
    return PyErr_GivenExceptionMatches(exc_.get(), type) != 0;
}

void PyError::restore() noexcept { PyErr_SetRaisedException(exc_.release()); }

void throw_current() { throw PyError::fetch(); }

// The interpreter's own PUSH_EXC_INFO / POP_EXCEPT: the handled exception
// of the current level is swapped in, and the previous one put back.
Handling::Handling(const PyError& error) noexcept {
    _PyErr_StackItem* level = PyThreadState_Get()->exc_info;
    saved_ = level->exc_value;
    level->exc_value = Ref::borrow(error.value()).release();
}

Handling::~Handling() {
    _PyErr_StackItem* level = PyThreadState_Get()->exc_info;
    // Held until the destructor returns: releasing it may run Python code, which must already find
    // the enclosing level's exception in place.
    Ref handled = Ref::steal(level->exc_value);
    level->exc_value = saved_;
}

void raise(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    throw_current();
}

void raise_object(Ref exc) { throw PyError(std::move(exc)); }

void restore_from_cxx(std::exception_ptr ep) noexcept {
    try {
        std::rethrow_exception(ep);
    } catch (PyError& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "C++ exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace rt
