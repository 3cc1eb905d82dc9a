#include "runtime/traceback.hpp"

#include <frameobject.h>

#include <map>
#include <utility>

namespace rt {

namespace {
PyObject* g_filename = nullptr;
PyObject* g_globals = nullptr;

// One empty code object per (name, line): it reports exactly that line.
PyCodeObject* code_for(PyObject* name, int line) {
    static auto* cache = new std::map<std::pair<PyObject*, int>, PyCodeObject*>();
    auto key = std::make_pair(name, line);
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
    const char* fn = g_filename ? PyUnicode_AsUTF8(g_filename) : "<unknown>";
    const char* nm = PyUnicode_AsUTF8(name);
    if (fn == nullptr || nm == nullptr) return nullptr;
    PyCodeObject* code = PyCode_NewEmpty(fn, nm, line);
    if (code != nullptr) cache->emplace(key, code);
    return code;
}
}  // namespace

constinit thread_local int tls_line = 0;

void set_traceback_origin(PyObject* filename, PyObject* globals) noexcept {
    // Replaced only when a start-up is retried on a new module object.
    Ref::steal(std::exchange(g_filename, Ref::borrow(filename).release()));
    Ref::steal(std::exchange(g_globals, Ref::borrow(globals).release()));
}

void add_traceback(PyError& error, PyObject* name, int line) noexcept {
    if (name == nullptr || g_globals == nullptr) return;
    PyObject* exc = error.take().release();
    PyErr_SetRaisedException(exc);
    // The entry is best effort: whatever fails here leaves the exception
    // as it was.
    PyObject* saved = PyErr_GetRaisedException();
    PyCodeObject* code = code_for(name, line);
    Ref frame;
    if (code != nullptr)
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), code, g_globals, nullptr)));
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
    if (!frame.is_null()) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    error = PyError::fetch();
}

}  // namespace rt
