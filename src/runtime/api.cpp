#include "runtime/api.hpp"

#include <vector>

namespace rt {

namespace {
PyObject* g_namespace = nullptr;
PyObject* g_builtins = nullptr;
}  // namespace

Ref attr(PyObject* o, PyObject* name) { return check(PyObject_GetAttr(o, name)); }

void set_attr(PyObject* o, PyObject* name, PyObject* value) { check(PyObject_SetAttr(o, name, value)); }

Ref item(PyObject* o, PyObject* key) { return check(PyObject_GetItem(o, key)); }

void set_item(PyObject* o, PyObject* key, PyObject* value) { check(PyObject_SetItem(o, key, value)); }

bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) == 1; }

bool equal(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }

bool compare(PyObject* a, PyObject* b, int op) { return check(PyObject_RichCompareBool(a, b, op)) == 1; }

bool is_instance(PyObject* o, PyObject* cls) { return check(PyObject_IsInstance(o, cls)) == 1; }

bool contains(PyObject* container, PyObject* value) { return check(PySequence_Contains(container, value)) == 1; }

Py_ssize_t length(PyObject* o) {
    Py_ssize_t n = PyObject_Length(o);
    if (n < 0) throw_current();
    return n;
}

Ref str(PyObject* o) { return check(PyObject_Str(o)); }

Ref integer(long long value) { return check(PyLong_FromLongLong(value)); }

Ref floating(double value) { return check(PyFloat_FromDouble(value)); }

Ref text(const char* utf8) { return check(PyUnicode_FromString(utf8)); }

Ref concat(PyObject* a, PyObject* b) { return check(PyUnicode_Concat(a, b)); }

Ref new_set(std::initializer_list<PyObject*> items) {
    Ref set = check(PySet_New(nullptr));
    for (PyObject* o : items) check(PySet_Add(set, o));
    return set;
}

Ref slice_from(PyObject* seq, PyObject* start) {
    Ref slice = check(PySlice_New(start, Py_None, Py_None));
    return check(PyObject_GetItem(seq, slice));
}

Ref multiply(PyObject* a, PyObject* b) { return check(PyNumber_Multiply(a, b)); }
Ref divide(PyObject* a, PyObject* b) { return check(PyNumber_TrueDivide(a, b)); }
Ref subtract(PyObject* a, PyObject* b) { return check(PyNumber_Subtract(a, b)); }
Ref negate(PyObject* a) { return check(PyNumber_Negative(a)); }

Pair unpack_pair(PyObject* value) {
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
        if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
        if (n < 2) raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
        return {Ref::borrow(PySequence_Fast_GET_ITEM(value, 0)), Ref::borrow(PySequence_Fast_GET_ITEM(value, 1))};
    }
    Ref it = check(PyObject_GetIter(value));
    Ref items[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        items[i] = Ref::steal(PyIter_Next(it));
        if (items[i].is_null()) {
            if (PyErr_Occurred()) throw_current();
            raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it));
    if (!extra.is_null()) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    if (PyErr_Occurred()) throw_current();
    return {std::move(items[0]), std::move(items[1])};
}

Ref checked_dict(Ref value) {
    if (PyDict_CheckExact(value.get()) || value.is_none()) return value;
    raise(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(value.get())->tp_name);
}

Ref import_module(PyObject* name, PyObject* fromlist) {
    return check(PyImport_ImportModuleLevelObject(name, g_namespace, nullptr, fromlist, 0));
}

Ref call_with_kwargs(PyObject* f, PyObject* kwargs) {
    Ref args = check(PyTuple_New(0));
    return check(PyObject_Call(f, args, kwargs));
}

Ref call_kw(PyObject* f, std::initializer_list<PyObject*> positional, std::initializer_list<Kw> keywords) {
    std::vector<PyObject*> argv;
    argv.reserve(1 + positional.size() + keywords.size());
    argv.push_back(nullptr);
    for (PyObject* a : positional) argv.push_back(a);
    Ref names = check(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    Py_ssize_t i = 0;
    for (const Kw& kw : keywords) {
        PyTuple_SET_ITEM(names.get(), i++, Ref::borrow(kw.name).release());
        argv.push_back(kw.value);
    }
    return check(PyObject_Vectorcall(f, argv.data() + 1,
                                     positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     keywords.size() ? names.get() : nullptr));
}

Ref new_dict(std::initializer_list<Kw> entries) {
    Ref d = check(PyDict_New());
    for (const Kw& e : entries) check(PyDict_SetItem(d, e.name, e.value));
    return d;
}

Ref new_list(std::initializer_list<PyObject*> items) {
    Ref l = check(PyList_New(0));
    for (PyObject* o : items) check(PyList_Append(l, o));
    return l;
}

Ref new_tuple(std::initializer_list<PyObject*> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Ref::borrow(o).release());
    return t;
}


void bind_namespace(PyObject* globals) noexcept {
    // Replaced only when a start-up is retried on a new module object.
    Ref::steal(std::exchange(g_namespace, Ref::borrow(globals).release()));
    if (g_builtins == nullptr) g_builtins = Ref::borrow(PyEval_GetBuiltins()).release();
}

Ref global(PyObject* name) {
    PyObject* found = nullptr;
    if (check(PyDict_GetItemRef(g_namespace, name, &found)) == 1) return Ref::steal(found);
    if (check(PyDict_GetItemRef(g_builtins, name, &found)) == 1) return Ref::steal(found);
    raise(PyExc_NameError, "name '%U' is not defined", name);
}

void set_global(PyObject* name, PyObject* value) { check(PyDict_SetItem(g_namespace, name, value)); }

}  // namespace rt
