#include "runtime/api.hpp"

#include <vector>

namespace rt {

namespace {
PyObject* g_namespace = nullptr;
PyObject* g_builtins = nullptr;
bool g_fast = true;

// Bumped on every change to the namespace or the built-ins: what global()
// remembered from an older version is looked up again.
unsigned long long g_version = 1;
int g_watcher = -1;

int on_namespace_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++g_version;
    return 0;
}

// Whether the instance's own __dict__ holds `name` (it would shadow a
// method of its type).
bool shadowed_on_instance(PyObject* o, PyObject* name) {
    if (Py_TYPE(o)->tp_dictoffset == 0) return false;
    PyObject** slot = _PyObject_GetDictPtr(o);
    if (slot == nullptr || *slot == nullptr) return false;
    Ref dict = Ref::borrow(*slot);
    return check(PyDict_Contains(dict, name)) == 1;
}
}  // namespace

void set_fast_paths(bool on) noexcept { g_fast = on; }
bool fast_paths() noexcept { return g_fast; }

Ref attr(PyObject* o, PyObject* name) { return check(PyObject_GetAttr(o, name)); }

void set_attr(PyObject* o, PyObject* name, PyObject* value) { check(PyObject_SetAttr(o, name, value)); }

Ref item(PyObject* o, PyObject* key) { return check(PyObject_GetItem(o, key)); }

Ref item_at(PyObject* seq, Py_ssize_t i) {
    if (g_fast && PyList_CheckExact(seq) && i >= 0) {
        if (PyObject* found = PyList_GetItemRef(seq, i)) return Ref::steal(found);
        throw_current();
    }
    return check(PyObject_GetItem(seq, integer(i)));
}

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

Piece::Piece(PyObject* value)
    : text(PyUnicode_CheckExact(value) ? Ref::borrow(value) : check(PyObject_Format(value, nullptr))) {}

Ref text_of(std::initializer_list<Piece> pieces) {
    Ref parts = check(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    Py_ssize_t i = 0;
    for (const Piece& p : pieces) PyTuple_SET_ITEM(parts.get(), i++, p.text.copy().release());
    return check(PyUnicode_Join(""_n, parts));
}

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

Ref new_dict(std::initializer_list<Kw> entries) {
    // Sized for its entries, as a dict display is: no resize while filling.
    Ref d = check(entries.size() > 5 ? _PyDict_NewPresized(static_cast<Py_ssize_t>(entries.size())) : PyDict_New());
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


void bind_namespace(PyObject* globals) {
    // Replaced only when a start-up is retried on a new module object.
    Ref::steal(std::exchange(g_namespace, Ref::borrow(globals).release()));
    if (g_builtins == nullptr) g_builtins = Ref::borrow(PyEval_GetBuiltins()).release();
    ++g_version;
    if (!g_fast) return;
    if (g_watcher < 0) g_watcher = check(PyDict_AddWatcher(on_namespace_event));
    check(PyDict_Watch(g_watcher, g_namespace));
    check(PyDict_Watch(g_watcher, g_builtins));
}

Ref global(Name name) {
    NameSlot* slot = name.slot;
    if (slot->global_version == g_version) return Ref::borrow(slot->global_value);
    // A key's __eq__ may run code that changes the dict while it is read:
    // then the version read here is already stale, and nothing is kept.
    const unsigned long long version = g_version;
    PyObject* found = nullptr;
    if (check(PyDict_GetItemRef(g_namespace, slot->obj, &found)) == 0 &&
        check(PyDict_GetItemRef(g_builtins, slot->obj, &found)) == 0)
        raise(PyExc_NameError, "name '%U' is not defined", slot->obj);
    if (g_fast) {
        slot->global_value = found;
        slot->global_version = version;
    }
    return Ref::steal(found);
}

Callee method(PyObject* o, PyObject* name) {
    PyTypeObject* type = Py_TYPE(o);
    if (g_fast && type->tp_getattro == PyObject_GenericGetAttr) {
        Ref found = Ref::steal(_PyType_LookupRef(type, name));
        if (!found.is_null() && PyType_HasFeature(Py_TYPE(found.get()), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
            !shadowed_on_instance(o, name))
            return {std::move(found), Ref::borrow(o)};
    }
    return {attr(o, name), Ref()};
}

namespace detail {
Ref keyword_names(PyObject* const* names, std::size_t n) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Ref::borrow(names[i]).release());
    return t;
}
}  // namespace detail

Ref call_except(PyObject* exc_type, PyObject* f, PyObject* arg) {
    PyObject* result = PyObject_CallOneArg(f, arg);
    if (result != nullptr) return Ref::steal(result);
    if (!PyErr_ExceptionMatches(exc_type)) throw_current();
    PyErr_Clear();
    return Ref();
}

void set_global(PyObject* name, PyObject* value) { check(PyDict_SetItem(g_namespace, name, value)); }

}  // namespace rt
