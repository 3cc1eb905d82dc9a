// The coroutine object protocol, modelled on CPython's native coroutines
// (Objects/genobject.c): send, throw and close, delegation to the awaited
// iterator, "cannot reuse already awaited coroutine", "coroutine ignored
// GeneratorExit", the never-awaited warning and closing on finalisation.
#include "runtime/coroutine.hpp"

#include "runtime/api.hpp"

namespace rt {

namespace {

// Python code may run at each step, so the state is updated before control leaves this module:
// running blocks re-entry while the body or its delegate executes, and finished is set before the
// body's frame is destroyed. A finished object has no handle and no st.
enum class State { created, suspended, running, finished };

struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<> handle;
    // Belongs to the body behind handle and goes away with its frame, so both are set together and
    // destroy_body clears both. Test for null before reading it from a getter or the collector.
    CoState* st;
    PyObject* name;
    PyObject* qualname;
    State state;
    PyObject* weakrefs;
};

// Holds one strong reference to the coroutine and no state of its own; each operation is
// forwarded, so several wrappers of one coroutine share its progress.
struct WrapperObject {
    PyObject_HEAD
    PyObject* coro;
};

// Static types: the slots are filled in before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject WrapperType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

// Released memory is kept for reuse (objects here, body frames below),
// except in builds with the address sanitizer, which must see every
// lifetime end.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuse = false;
#else
// When false, both the object spares and the frame pool shrink to zero capacity, so every release
// reaches the real allocator. The arrays still get one element because C++ has no zero-length
// arrays.
constexpr bool kReuse = true;
#endif
constexpr int kSpareObjects = kReuse ? 4 : 0;

// A few released objects of one type, kept untracked for the next one, as
// the interpreter keeps its own coroutine frames and small tuples. Used
// only while the interpreter lock is held.
template <class T>
struct Spares {
    PyTypeObject* type;
    PyObject* kept[kSpareObjects > 0 ? kSpareObjects : 1] = {};
    int count = 0;

    // A new object of the type (not yet tracked), or null with the error set.
    T* take() noexcept {
        // PyObject_Init resets only the type and reference count, and PyObject_GC_New clears no
        // fields either. The caller therefore has to assign every field before tracking the
        // object, or the collector would traverse leftovers.
        if (count > 0) return reinterpret_cast<T*>(PyObject_Init(kept[--count], type));
        return PyObject_GC_New(T, type);
    }
    // Frees an untracked object, or keeps it: only one whose finaliser never
    // ran, since the mark that it ran would stay with the next object.
    void give(PyObject* o) noexcept {
        // With four already kept, the fifth released object is freed. A kept object stays
        // allocated with its GC header, which is why it must already be untracked here.
        if (count < kSpareObjects && !PyObject_GC_IsFinalized(o))
            kept[count++] = o;
        else
            PyObject_GC_Del(o);
    }
};

Spares<CoroObject> g_spare_coroutines{&CoroType};
Spares<WrapperObject> g_spare_wrappers{&WrapperType};

// Frees the body's frame (its locals and arguments) once it can no longer run.
void destroy_body(CoroObject* c) {
    // The handle and st are cleared before destroy(), because dropping the body's locals can run
    // Python code that reaches this same object again. That code then finds an empty coroutine
    // instead of a half-destroyed frame, and a second call does nothing.
    if (c->handle) {
        std::coroutine_handle<> h = std::exchange(c->handle, {});
        c->st = nullptr;
        h.destroy();
    }
}

// StopIteration(value), made as BaseException.__new__ and
// StopIteration.__init__ make it, without going through the type's call.
PyObject* new_stop_iteration(PyObject* value) {
    // The direct construction below writes into the interpreter's own exception struct, so it is
    // used only when internal_paths() allows it; otherwise the type is called normally.
    if (!internal_paths()) return PyObject_CallOneArg(PyExc_StopIteration, value);
    auto* type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
    PyObject* args = PyTuple_New(1);
    if (args == nullptr) return nullptr;
    // PyTuple_SET_ITEM takes over a reference, hence the borrow and release. The value is
    // referenced twice in the end: once from args and once from the value field.
    PyTuple_SET_ITEM(args, 0, Ref::borrow(value).release());
    auto* exc = reinterpret_cast<PyStopIterationObject*>(type->tp_alloc(type, 0));
    if (exc == nullptr) {
        Ref::steal(args);
        return nullptr;
    }
    exc->args = args;
    exc->value = Ref::borrow(value).release();
    return reinterpret_cast<PyObject*>(exc);
}

// Sets the StopIteration that ends an iterator with `value`.
void set_stop_iteration(Ref value) {
    // PyErr_SetNone suffices for None. Any other value is wrapped in an instance first, because
    // PyErr_SetObject given the class and a tuple would unpack it: returning (1, 2) must give a
    // StopIteration whose value is (1, 2), not 1.
    if (value.is_none()) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // Raised as a native coroutine raises it: the exception being handled,
    // if any, becomes its __context__.
    Ref exc = Ref::steal(new_stop_iteration(value));
    if (exc.is_null()) return;
    // PyErr_SetObject is what attaches the handled exception as context. With nothing being
    // handled there is no context to attach, so the instance is set directly.
    if (Ref handled = Ref::steal(PyErr_GetHandledException()); !handled.is_null())
        PyErr_SetObject(PyExc_StopIteration, exc);
    else
        PyErr_SetRaisedException(exc.release());
}

// Runs the body from where it stands until it suspends or ends. What the
// pending co_await receives is already in inbound / inbound_error.
PySendResult resume_body(CoroObject* c, PyObject** presult) {
    c->state = State::running;
    {
        // The scope covers just the resume and closes before destroy_body can free the state that
        // the frame entry is part of.
        FrameScope scope(c->st->frame);
        c->handle.resume();
    }
    // Not done means a co_await suspended the body, having left the value for the caller in
    // yielded. The reference moves to the caller, so yielded is empty for the next suspension.
    if (!c->handle.done()) {
        c->state = State::suspended;
        *presult = c->st->yielded.release();
        return PYGEN_NEXT;
    }
    c->state = State::finished;
    // The outcome is moved out first because st is gone after destroy_body. The error is restored
    // only afterwards, so that destructors of the body's locals do not run Python code with an
    // exception already set.
    std::optional<PyError> error = std::move(c->st->error);
    Ref result = std::move(c->st->result);
    destroy_body(c);
    if (error) {
        error->restore();
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    *presult = result.is_null() ? none().release() : result.release();
    return PYGEN_RETURN;
}

// Returns false when the body must not be entered. A running coroutine always sets ValueError; a
// finished one sets RuntimeError unless closing, in which case no error is set and throw_impl puts
// its own exception back.
bool check_runnable(CoroObject* c, bool closing) {
    if (c->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    if (c->state == State::finished) {
        if (!closing) PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

// Sends go to the innermost awaited iterator first. While that iterator keeps yielding, the C++
// body is not touched at all; once it ends, its value or error is stored as the result of the
// pending co_await and the body is resumed to pick it up.
PySendResult send_impl(CoroObject* c, PyObject* value, PyObject** presult) {
    *presult = nullptr;
    if (!check_runnable(c, false)) return PYGEN_ERROR;
    // A body that has not started has no pending co_await to receive a value, so only None can
    // start it.
    if (c->state == State::created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (c->state == State::suspended && !c->st->delegate.is_null()) {
        PyObject* out = nullptr;
        // Marked running although only the delegate executes: a send from inside the delegate back
        // into this coroutine then fails with "coroutine already executing" instead of recursing.
        c->state = State::running;
        PySendResult r = PyIter_Send(c->st->delegate, value, &out);
        if (r == PYGEN_NEXT) {
            c->state = State::suspended;
            *presult = out;
            return PYGEN_NEXT;
        }
        // The delegate is exhausted or failed, so it is dropped before the body resumes; the next
        // co_await may install another one.
        c->st->delegate.reset();
        if (r == PYGEN_RETURN)
            c->st->inbound = Ref::steal(out);
        else
            c->st->inbound_error = PyError::fetch();
    }
    return resume_body(c, presult);
}

// Closes an awaited iterator, as gen_close_iter does.
int close_iter(PyObject* it) {
    // An iterator without close is fine and counts as closed. Returns -1 with the Python error set
    // when the lookup or the close call fails, otherwise 0.
    PyObject* meth = nullptr;
    if (PyObject_GetOptionalAttr(it, "close"_n, &meth) < 0) return -1;
    if (meth == nullptr) return 0;
    Ref close = Ref::steal(meth);
    Ref r = Ref::steal(PyObject_CallNoArgs(close));
    return r.is_null() ? -1 : 0;
}

// Raises exc at the point where the coroutine stands. An awaited iterator gets the first chance to
// handle it through its own throw; otherwise the exception is placed in inbound_error, and the
// pending co_await throws it inside the body, where the body may catch it.
PySendResult throw_impl(CoroObject* c, Ref exc, PyObject** presult, bool closing) {
    *presult = nullptr;
    if (!check_runnable(c, closing)) {
        if (closing) PyErr_SetRaisedException(exc.release());
        return PYGEN_ERROR;
    }
    if (c->state == State::created) {
        // Thrown before the first statement: the body never runs.
        c->state = State::finished;
        destroy_body(c);
        PyErr_SetRaisedException(exc.release());
        return PYGEN_ERROR;
    }
    CoState* st = c->st;
    if (!st->delegate.is_null()) {
        // Taken out of st for the duration of the call, and put back only if the delegate yields
        // again. On every other path the await is over and the local reference releases the
        // delegate.
        Ref delegate = std::move(st->delegate);
        // GeneratorExit is not thrown into the delegate; the delegate is closed, and then the body
        // sees GeneratorExit itself. If closing fails, the body sees that failure instead.
        if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            c->state = State::running;
            int err = close_iter(delegate);
            c->state = State::suspended;
            if (err < 0)
                st->inbound_error = PyError::fetch();
            else
                st->inbound_error = PyError(std::move(exc));
            return resume_body(c, presult);
        }
        PyObject* meth = nullptr;
        if (PyObject_GetOptionalAttr(delegate, "throw"_n, &meth) < 0) {
            st->inbound_error = PyError::fetch();
            return resume_body(c, presult);
        }
        // A plain iterator has no throw, so the exception goes straight to the awaiting body.
        if (meth == nullptr) {
            st->inbound_error = PyError(std::move(exc));
            return resume_body(c, presult);
        }
        Ref throw_method = Ref::steal(meth);
        c->state = State::running;
        PyObject* out = PyObject_CallOneArg(throw_method, exc);
        c->state = State::suspended;
        if (out != nullptr) {
            // The delegate handled it and yielded: stay suspended in it.
            st->delegate = std::move(delegate);
            *presult = out;
            return PYGEN_NEXT;
        }
        // StopIteration here means the delegate caught the exception and returned. Its value
        // becomes the result of the await and the body carries on normally; any other error is
        // raised at the await.
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyError stop = PyError::fetch();
            PyObject* value = PyObject_GetAttr(stop.value(), "value"_n);
            if (value == nullptr)
                st->inbound_error = PyError::fetch();
            else
                st->inbound = Ref::steal(value);
        } else {
            st->inbound_error = PyError::fetch();
        }
        return resume_body(c, presult);
    }
    st->inbound_error = PyError(std::move(exc));
    return resume_body(c, presult);
}

// Turns throw()'s arguments into one exception instance.
Ref normalize_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb != nullptr && !PyTraceBack_Check(tb)) raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    Ref exc;
    // For a class, val decides how the instance is made: throw(ValueError, "x") gives
    // ValueError("x"), throw(ValueError, (1, 2)) gives ValueError(1, 2), and a val that is already
    // a ValueError is used as it is.
    if (PyExceptionClass_Check(typ)) {
        if (val != nullptr && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ)))
            exc = Ref::borrow(val);
        else if (val == nullptr || val == Py_None)
            exc = check(PyObject_CallNoArgs(typ));
        else if (PyTuple_Check(val))
            exc = check(PyObject_Call(typ, val, nullptr));
        else
            exc = check(PyObject_CallOneArg(typ, val));
        // Calling an exception class can return any object when the class overrides __new__, so
        // the result is checked before it is raised.
        if (!PyExceptionInstance_Check(exc.get()))
            raise(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                  Py_TYPE(exc.get())->tp_name);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None)
            raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = Ref::borrow(typ);
    } else {
        raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
              Py_TYPE(typ)->tp_name);
    }
    if (tb != nullptr) check(PyException_SetTraceback(exc, tb));
    return exc;
}

// Translates a send result into the convention of a Python method: a yielded value is returned, a
// return value becomes StopIteration, and an error is already set, leaving just the null.
PyObject* finish_send(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) set_stop_iteration(Ref::steal(out));
    return nullptr;
}

// Shared by the coroutine and its wrapper, which passes its inner coroutine as self.
PyObject* throw_from_args(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    // When warnings are configured as errors, PyErr_WarnEx returns -1 with the exception set, and
    // the call ends before the coroutine is touched.
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    Ref exc;
    // The interpreter calls this through a C function pointer, so a PyError must not escape; it is
    // turned back into the Python error indicator.
    try {
        exc = normalize_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    } catch (PyError& e) {
        e.restore();
        return nullptr;
    }
    PyObject* out = nullptr;
    PySendResult r = throw_impl(as_coro(self), std::move(exc), &out, false);
    return finish_send(r, out);
}

PyObject* close_impl(CoroObject* c) {
    // A body that never started has nothing to unwind, so its frame is freed without running any
    // of it. This also marks it finished, which silences the never-awaited warning.
    if (c->state == State::created) {
        c->state = State::finished;
        destroy_body(c);
        return none().release();
    }
    if (c->state == State::finished) return none().release();
    if (c->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (exit == nullptr) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = throw_impl(c, Ref::steal(exit), &out, true);
    // The body awaited something that yielded after GeneratorExit was raised in it. The yielded
    // value is dropped and the coroutine stays suspended.
    if (r == PYGEN_NEXT) {
        Ref::steal(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    // If the body catches GeneratorExit and returns, close() hands back its return value.
    // GeneratorExit or StopIteration coming out is a normal end and gives None; any other
    // exception propagates.
    if (r == PYGEN_RETURN) return out;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return none().release();
    }
    return nullptr;
}

// ---- coroutine type ----

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return send_impl(as_coro(self), arg, presult);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = send_impl(as_coro(self), arg, &out);
    return finish_send(r, out);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return throw_from_args(self, args, nargs);
}

PyObject* coro_close(PyObject* self, PyObject*) { return close_impl(as_coro(self)); }

// A coroutine suspended in an await of its own is being driven by someone.
bool refuse_if_awaited(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (c->state != State::suspended || c->st == nullptr || c->st->delegate.is_null()) return false;
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return true;
}

PyObject* coro_await(PyObject* self) {
    if (refuse_if_awaited(self)) return nullptr;
    // coro must be filled before tracking, since the traverse function reads it. The strong
    // reference keeps the coroutine alive while only the wrapper is held.
    WrapperObject* w = g_spare_wrappers.take();
    if (w == nullptr) return nullptr;
    w->coro = Ref::borrow(self).release();
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

void coro_finalize(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (c->state == State::finished || c->state == State::running) return;
    // Finalisation can happen while an unrelated exception is in flight. It is set aside and
    // restored, and errors raised here are reported as unraisable because there is no caller to
    // receive them.
    PyObject* saved = PyErr_GetRaisedException();
    if (c->state == State::created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited", c->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else {
        Ref r = Ref::steal(close_impl(c));
        if (r.is_null()) PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroObject* c = as_coro(self);
    // st is null once the body has ended. The collector treats a reference that is not reported
    // here as coming from outside, which keeps its target alive rather than freeing it too early.
    if (c->st != nullptr) {
        Py_VISIT(c->st->delegate.get());
        Py_VISIT(c->st->inbound.get());
        Py_VISIT(c->st->result.get());
    }
    return 0;
}

void coro_dealloc(PyObject* self) {
    CoroObject* c = as_coro(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    // A finished coroutine has nothing left to close or warn about.
    if (c->state != State::finished) {
        // The finaliser may run Python code and even resurrect the object, so it has to be tracked
        // again during the call. If it was resurrected, dealloc stops and leaves everything
        // intact; otherwise it is untracked once more before its parts are released.
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    destroy_body(c);
    Ref::steal(c->name);
    Ref::steal(c->qualname);
    g_spare_coroutines.give(self);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Ref::borrow(as_coro(self)->name).release(); }
PyObject* get_qualname(PyObject* self, void*) { return Ref::borrow(as_coro(self)->qualname).release(); }
PyObject* get_running(PyObject* self, void*) { return boolean(as_coro(self)->state == State::running).release(); }
PyObject* get_suspended(PyObject* self, void*) {
    return boolean(as_coro(self)->state == State::suspended).release();
}
PyObject* get_await(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    if (c->st == nullptr || c->st->delegate.is_null()) return none().release();
    return c->st->delegate.copy().release();
}
// Serves cr_frame: a C++ body has no Python frame object to show.
PyObject* get_none(PyObject*, void*) { return none().release(); }

// throw takes an argument array rather than a single object, so it is cast through a neutral
// function pointer type; METH_FASTCALL tells the interpreter which signature to really call.
PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The am_send slot lets PyIter_Send obtain a return value directly, without a StopIteration being
// created and caught at each level of nested awaits.
PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

// ---- the iterator that __await__ returns ----

WrapperObject* as_wrapper(PyObject* o) { return reinterpret_cast<WrapperObject*>(o); }

PyObject* wrapper_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = send_impl(as_coro(as_wrapper(self)->coro), Py_None, &out);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        Ref value = Ref::steal(out);
        // Null without an exception set is how tp_iternext signals a plain end, so None needs no
        // StopIteration object. Other values must travel inside one.
        if (!value.is_none()) set_stop_iteration(std::move(value));
    }
    return nullptr;
}

PyObject* wrapper_send(PyObject* self, PyObject* arg) { return coro_send(as_wrapper(self)->coro, arg); }

PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return throw_from_args(as_wrapper(self)->coro, args, nargs);
}

PyObject* wrapper_close(PyObject* self, PyObject*) { return close_impl(as_coro(as_wrapper(self)->coro)); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_wrapper(self)->coro);
    return 0;
}

void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Ref::steal(as_wrapper(self)->coro);
    g_spare_wrappers.give(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The coroutine object that owns `body`, in `state`; null on failure.
PyObject* new_coroutine_object(Started body, State state) noexcept {
    // On success the object takes over the body's frame and destroys it later. On failure nothing
    // has been taken over, and the caller still has to destroy the handle.
    CoroObject* c = g_spare_coroutines.take();
    if (c == nullptr) return nullptr;
    c->handle = body.handle;
    c->st = body.state;
    c->name = Ref::borrow(body.state->frame.name).release();
    c->qualname = Ref::borrow(body.state->qualname).release();
    c->state = state;
    c->weakrefs = nullptr;
    PyObject_GC_Track(c);
    return reinterpret_cast<PyObject*>(c);
}

}  // namespace

// ---- the frames of bodies ----
//
// Each body's frame has one size, so freed frames are kept by size class
// (64-byte steps up to 4 KiB, a few of each) and handed out again. Frames
// are made and freed only while the interpreter lock is held, which
// serialises the pool.
namespace {
constexpr std::size_t kPoolClasses = kReuse ? 64 : 0;
constexpr std::size_t kPoolStep = 64;
constexpr int kPoolDepth = 4;

// The list link is written into the freed frame's own memory, so the pool needs no extra
// allocation.
struct FreeFrame {
    FreeFrame* next;
};
FreeFrame* g_pool[kPoolClasses > 0 ? kPoolClasses : 1] = {};
int g_pool_count[kPoolClasses > 0 ? kPoolClasses : 1] = {};

// Rounds up to whole steps: 1 to 64 bytes give class 1, 65 gives 2, and 4032 gives 63. From 4033
// bytes the class is 64, which is outside the pool, so such frames use the global allocator.
std::size_t pool_class(std::size_t size) noexcept { return (size + kPoolStep - 1) / kPoolStep; }
}  // namespace

void* Task::promise_type::operator new(std::size_t size) {
    std::size_t c = pool_class(size);
    if (c < kPoolClasses && g_pool[c] != nullptr) {
        FreeFrame* f = g_pool[c];
        g_pool[c] = f->next;
        --g_pool_count[c];
        return f;
    }
    // Allocates the full class size, not the requested one, so that any frame of the class can
    // reuse the block: 100 bytes become 128, which later also fits a frame of 120.
    return ::operator new(c < kPoolClasses ? c * kPoolStep : size);
}

void Task::promise_type::operator delete(void* frame, std::size_t size) noexcept {
    std::size_t c = pool_class(size);
    if (c < kPoolClasses && g_pool_count[c] < kPoolDepth) {
        auto* f = static_cast<FreeFrame*>(frame);
        f->next = g_pool[c];
        g_pool[c] = f;
        ++g_pool_count[c];
        return;
    }
    ::operator delete(frame);
}

// ---- the body's side ----

PyAwait Task::promise_type::await_transform(await_call&& awaited) noexcept {
    // Emptying awaited.body passes ownership of the frame to the PyAwait; otherwise the await_call
    // destructor would destroy a body that is still to run.
    return PyAwait{*this, std::move(awaited.awaitable), std::exchange(awaited.body, {})};
}

namespace {

// Runs the awaited body of this module's own until it ends or suspends.
// Ended, its result or exception is the await's; suspended, it becomes
// the coroutine object the awaiting body now delegates to, exactly as if
// that object had been made by the call and sent its first None.
bool run_own(CoState& state, Started body) noexcept {
    {
        FrameScope scope(body.state->frame);
        body.handle.resume();
    }
    if (!body.handle.done()) {
        // The yielded value moves up to the awaiting body, whose own caller receives it. From then
        // on sends reach the inner body through the delegate.
        Ref yielded = std::move(body.state->yielded);
        PyObject* coro = new_coroutine_object(body, State::suspended);
        if (coro == nullptr) {
            state.inbound_error = PyError::fetch();
            body.handle.destroy();
            return false;
        }
        state.delegate = Ref::steal(coro);
        state.yielded = std::move(yielded);
        return true;
    }
    if (body.state->error)
        state.inbound_error = std::move(body.state->error);
    else
        state.inbound = body.state->result.is_null() ? none() : std::move(body.state->result);
    // The result or error has been moved out above, since it lives in the state that goes with
    // this frame.
    body.handle.destroy();
    return false;
}

}  // namespace

// Returns true to stay suspended with a delegate and a yielded value in place, or false to
// continue at once with inbound or inbound_error set. Nothing is thrown here; failures wait for
// await_resume, so the body can catch them at the await.
bool PyAwait::await_suspend(std::coroutine_handle<>) noexcept {
    if (body.handle) return run_own(state, std::exchange(body, {}));
    PyObject* it = nullptr;
    PyTypeObject* type = Py_TYPE(awaitable.get());
    if (type == &CoroType) {
        // Coroutine objects are driven directly, without a wrapper, because PyIter_Send works on
        // them. If refused, it stays null and the error just set is picked up below.
        if (!refuse_if_awaited(awaitable)) it = Ref::borrow(awaitable).release();
    } else if (PyCoro_CheckExact(awaitable.get())) {
        it = Ref::borrow(awaitable).release();
    } else if (type->tp_as_async != nullptr && type->tp_as_async->am_await != nullptr) {
        it = type->tp_as_async->am_await(awaitable);
        // Awaiting requires an iterator, and a coroutine returned from __await__ is rejected with
        // its own message, as Python does.
        if (it != nullptr && (!PyIter_Check(it) || Py_TYPE(it) == &CoroType || PyCoro_CheckExact(it))) {
            bool coro = Py_TYPE(it) == &CoroType || PyCoro_CheckExact(it);
            PyErr_Format(PyExc_TypeError,
                         coro ? "__await__() returned a coroutine" : "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Ref::steal(it);
            it = nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", type->tp_name);
    }
    if (it == nullptr) {
        state.inbound_error = PyError::fetch();
        return false;
    }
    Ref iter = Ref::steal(it);
    PyObject* out = nullptr;
    PySendResult r = PyIter_Send(iter, Py_None, &out);
    if (r == PYGEN_NEXT) {
        state.delegate = std::move(iter);
        state.yielded = Ref::steal(out);
        return true;
    }
    if (r == PYGEN_RETURN)
        state.inbound = Ref::steal(out);
    else
        state.inbound_error = PyError::fetch();
    return false;
}

Ref PyAwait::await_resume() {
    awaitable.reset();
    if (state.inbound_error) {
        // The stored error is cleared before throwing. If it stayed, the next await in a body that
        // caught this one would throw it again.
        PyError e = std::move(*state.inbound_error);
        state.inbound_error.reset();
        throw e;
    }
    return std::move(state.inbound);
}

void Task::promise_type::unhandled_exception() noexcept {
    // Any C++ exception leaving the body becomes a Python error with a traceback entry for this
    // body, kept in error until resume_body or run_own collects it.
    restore_from_cxx(std::current_exception());
    PyError e = PyError::fetch();
    add_traceback(e, frame.name, current_line());
    if (e.matches(PyExc_StopIteration)) {
        // A StopIteration may not leave a coroutine (PEP 479).
        e.restore();
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject* replacement = PyErr_GetRaisedException();
        // SetCause and SetContext each take over a reference, so cause needs one extra: the
        // borrowed copy goes to the first and the original to the second.
        PyException_SetCause(replacement, Ref::borrow(cause).release());
        PyException_SetContext(replacement, cause);
        PyErr_SetRaisedException(replacement);
        e = PyError::fetch();
    }
    error = std::move(e);
}

// The body has not begun to run at this point; the first send(None) starts it. If the object
// cannot be made, the frame is destroyed here because nobody else owns it.
Ref make_coroutine(Started body) {
    PyObject* coro = new_coroutine_object(body, State::created);
    if (coro == nullptr) {
        body.handle.destroy();
        throw_current();
    }
    return Ref::steal(coro);
}

void init_coroutine_types() {
    static bool ready = false;
    // ready is set only after every step has succeeded, so a call that threw part way can be
    // repeated. The types must be ready before the first coroutine object is made.
    if (ready) return;

    CoroType.tp_name = "cpp_coroutine";
    CoroType.tp_basicsize = sizeof(CoroObject);
    CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CoroType.tp_doc = "A coroutine whose body is C++.";
    CoroType.tp_dealloc = coro_dealloc;
    CoroType.tp_finalize = coro_finalize;
    CoroType.tp_traverse = coro_traverse;
    CoroType.tp_repr = coro_repr;
    CoroType.tp_as_async = &coro_async;
    CoroType.tp_methods = coro_methods;
    CoroType.tp_getset = coro_getset;
    CoroType.tp_weaklistoffset = offsetof(CoroObject, weakrefs);
    check(PyType_Ready(&CoroType));

    WrapperType.tp_name = "cpp_coroutine_wrapper";
    WrapperType.tp_basicsize = sizeof(WrapperObject);
    WrapperType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    WrapperType.tp_dealloc = wrapper_dealloc;
    WrapperType.tp_traverse = wrapper_traverse;
    WrapperType.tp_iter = PyObject_SelfIter;
    WrapperType.tp_iternext = wrapper_iternext;
    WrapperType.tp_methods = wrapper_methods;
    check(PyType_Ready(&WrapperType));

    Ref abc = check(PyImport_ImportModule("collections.abc"));
    // Registration makes isinstance(c, collections.abc.Coroutine) true for these objects, although
    // their type does not derive from that class.
    call{method(attr(abc, "Coroutine"_n), "register"_n), reinterpret_cast<PyObject*>(&CoroType)};
    ready = true;
}

}  // namespace rt
