// The operations a body performs on Python objects, each one statement.
//
// Arguments are borrowed (a Ref converts to PyObject* for the length of the
// full expression); results are new references in a Ref. Every failure is a
// thrown PyError, so callers never test for null.
#pragma once

#include "runtime/call.hpp"
#include "runtime/error.hpp"
#include "runtime/layout.hpp"
#include "runtime/names.hpp"

#include <initializer_list>

namespace rt {

// o.name, o.name = v
Ref attr(PyObject* o, PyObject* name);
namespace detail {
Ref look_up_attr(PyObject* o, Name name);
}  // namespace detail
// The remembered case is read here: the value kept inline in an instance of
// the type the name's slot knows (see api.cpp); anything else looks it up.
inline Ref attr(PyObject* o, Name name) {
    NameSlot* slot = name.slot;
    PyTypeObject* type = Py_TYPE(o);
    if (slot->attr_index >= 0 && still_holds(slot->attr_type, slot->attr_tag, type) &&
        slot->attr_keys == layout::shared_keys(type))
        if (PyObject** value = layout::value_slot(o, slot->attr_index); value != nullptr && *value != nullptr)
            return Ref::borrow(*value);
    if (PyObject* value = detail::remembered_module_value(slot, o)) return Ref::borrow(value);
    return detail::look_up_attr(o, name);
}
void set_attr(PyObject* o, PyObject* name, PyObject* value);
void set_attr(PyObject* o, Name name, PyObject* value);

namespace detail {
extern bool g_fast;  // what fast_paths() reads (below)
Ref item_at_generic(PyObject* seq, Py_ssize_t i);
bool equal_generic(PyObject* a, PyObject* b);
Py_ssize_t length_generic(PyObject* o);
}  // namespace detail

// o[key], o[key] = v; seq[i] for a constant index
Ref item(PyObject* o, PyObject* key);
// An exact list's item is read directly, as the interpreter's own
// subscript of a list does; an index out of range takes the generic path.
inline Ref item_at(PyObject* seq, Py_ssize_t i) {
    if (detail::g_fast && PyList_CheckExact(seq) && i >= 0 && i < PyList_GET_SIZE(seq))
        return Ref::borrow(PyList_GET_ITEM(seq, i));
    return detail::item_at_generic(seq, i);
}
void set_item(PyObject* o, PyObject* key, PyObject* value);

// The truth value, `==` and other comparisons, `isinstance`, `in`, `len`.
bool truthy_generic(PyObject* o);
// bool(o); the built-in types whose truth cannot be overridden are read
// directly, as the interpreter's own truth tests read them.
inline bool truthy(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o) != 0;
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o) != 0;
    if (PyDict_CheckExact(o)) return PyDict_GET_SIZE(o) != 0;
    return truthy_generic(o);
}
// str == str of two texts of different lengths is decided here (see api.cpp).
inline bool equal(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b))
        return false;
    return detail::equal_generic(a, b);
}
bool compare(PyObject* a, PyObject* b, int op);
bool is_instance(PyObject* o, PyObject* cls);
bool contains(PyObject* container, PyObject* value);
inline Py_ssize_t length(PyObject* o) {
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o);
    if (PyDict_CheckExact(o)) return PyDict_GET_SIZE(o);
    return detail::length_generic(o);
}

// str(o), int literals, seq[start:]
Ref str(PyObject* o);
Ref integer(long long value);
Ref floating(double value);
Ref slice_from(PyObject* seq, PyObject* start);

// Texts: a new str from UTF-8, a + b, and PyUnicode_FromFormat with
// objects (%S, %U) and numbers (%zd) as arguments.
Ref text(const char* utf8);
Ref concat(PyObject* a, PyObject* b);
namespace detail {
inline PyObject* format_arg(Name n) { return n.get(); }
inline PyObject* format_arg(const Ref& r) { return r.get(); }
inline PyObject* format_arg(PyObject* o) { return o; }
inline Py_ssize_t format_arg(Py_ssize_t n) { return n; }
}  // namespace detail
template <class... A>
Ref format(const char* fmt, const A&... args) {
    return check(PyUnicode_FromFormat(fmt, detail::format_arg(args)...));
}

// An f-string: the pieces formatted as `{value}` formats them, each as soon
// as it is evaluated, then joined: text_of({a, " "_n, b}) is f"{a} {b}".
struct Piece {
    Piece(PyObject* value);
    Piece(const Ref& value) : Piece(value.get()) {}
    Piece(Name value) : Piece(value.get()) {}
    Ref text;
};
Ref text_of(std::initializer_list<Piece> pieces);

// The built-in types str, int, float (used directly, never looked up).
inline PyObject* str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }
inline PyObject* int_type() { return reinterpret_cast<PyObject*>(&PyLong_Type); }
inline PyObject* float_type() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }

// A new set of the items.
Ref new_set(std::initializer_list<PyObject*> items);

// A constant number, made once (on first use) and kept for the process.
template <long long V>
PyObject* number() {
    static PyObject* value = check(PyLong_FromLongLong(V)).release();
    return value;
}
template <int Tenths>
PyObject* tenths() {
    static PyObject* value = check(PyFloat_FromDouble(Tenths / 10.0)).release();
    return value;
}

// Arithmetic: a * b, a / b, a - b, -a
Ref multiply(PyObject* a, PyObject* b);
Ref divide(PyObject* a, PyObject* b);
Ref subtract(PyObject* a, PyObject* b);
Ref negate(PyObject* a);

// `a, b = value`: exactly two items.
struct Pair {
    Ref first;
    Ref second;
};
Pair unpack_pair(PyObject* value);

// The `-> dict` check of a returned value: exactly a dict, or None.
Ref checked_dict(Ref value);

// `import name` (the top-level package) or, with a fromlist, the module itself.
Ref import_module(PyObject* name, PyObject* fromlist = Py_None);

// A dict entry, key and value: the same pair as a keyword argument.
using Kw = kw;

// New containers, entries in the order given.
Ref new_dict(std::initializer_list<Kw> entries = {});
Ref new_list(std::initializer_list<PyObject*> items = {});
Ref new_tuple(std::initializer_list<PyObject*> items = {});

// The namespace that global() reads: set once at start-up.
void bind_namespace(PyObject* globals);
// A module-level name: the namespace, then the built-ins, else NameError.
// What it finds is remembered until either dict changes (dict watchers
// tell), so a rebound or deleted name is seen at its next use.
namespace detail {
Ref look_up_global(Name name);
}  // namespace detail
inline Ref global(Name name) {
    if (name.slot->global_version == detail::g_version) return Ref::borrow(name.slot->global_value);
    return detail::look_up_global(name);
}
void set_global(PyObject* name, PyObject* value);

// Whether the remembered look-ups and the method form are used; off, every
// look-up takes the interpreter's generic path. Set at start-up.
void set_fast_paths(bool on) noexcept;
namespace detail {
extern bool g_internals;
}  // namespace detail
inline bool fast_paths() noexcept { return detail::g_fast; }
// Whether fast paths that read the interpreter's own structures may run:
// fast paths on, and the running interpreter is the one this was built for.
inline bool internal_paths() noexcept { return detail::g_internals; }

}  // namespace rt
