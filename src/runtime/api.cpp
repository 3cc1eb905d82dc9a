#include "runtime/api.hpp"
#include "runtime/layout.hpp"

#include <cstring>

// Exported by the 3.13 interpreter for its own extension modules; used only
// when the running interpreter is the 3.13 this module is built for.
extern "C" {
PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
PyAPI_FUNC(PyObject*) _PyDict_FromItems(PyObject* const* keys, Py_ssize_t keys_offset, PyObject* const* values,
                                        Py_ssize_t values_offset, Py_ssize_t length);
}

namespace rt {

namespace detail {
bool g_fast = true;
bool g_internals = true;  // fast, and the interpreter is 3.13
// Bumped on every change to a watched dict (the namespace, the built-ins,
// and the namespaces of modules whose attributes were read): what global()
// or a module attribute remembered from an older version is looked up again.
unsigned long long g_version = 1;
}  // namespace detail
using detail::g_fast;
using detail::g_internals;
using detail::g_version;

namespace {
PyObject* g_namespace = nullptr;
PyObject* g_builtins = nullptr;

int g_watcher = -1;

int on_namespace_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++g_version;
    return 0;
}

// Whether o.name, looked up generically, is the instance's own value when
// its __dict__ has one: the type's attribute is absent, or a plain value
// of a built-in type that can never become a descriptor.
bool instance_value_wins(PyTypeObject* type, PyObject* name) {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset == 0) return false;
    PyObject* found = _PyType_Lookup(type, name);
    return found == nullptr || found == Py_None || PyBool_Check(found) || PyLong_CheckExact(found) ||
           PyUnicode_CheckExact(found) || PyFloat_CheckExact(found);
}

}  // namespace

void set_fast_paths(bool on) noexcept {
    g_fast = on;
    g_internals = on && (Py_Version >> 16) == (PY_VERSION_HEX >> 16);
}

Ref attr(PyObject* o, PyObject* name) { return check(PyObject_GetAttr(o, name)); }

namespace {
// m.name for a module of the exact module type, as its look-up gives it:
// the value in its namespace, where the module type has no attribute of
// that name to take precedence. The namespace is then watched like the
// module's own, so any change to it makes the next use look again; until
// then attr() and method() read the remembered value inline.
Ref module_attribute(NameSlot* slot, PyObject* m) {
    PyObject* dict = PyModule_GetDict(m);
    const unsigned long long version = g_version;
    Ref value = check(PyObject_GetAttr(m, slot->obj));
    if (g_watcher < 0 || _PyType_Lookup(&PyModule_Type, slot->obj) != nullptr) return value;
    PyObject* inside = nullptr;
    if (check(PyDict_GetItemRef(dict, slot->obj, &inside)) == 0) return value;
    Ref held = Ref::steal(inside);
    if (inside != value.get() || version != g_version) return value;
    check(PyDict_Watch(g_watcher, dict));
    slot->mod_dict = dict;
    slot->mod_value = inside;
    slot->mod_version = version;
    return value;
}
}  // namespace

// What the generic look-up does, in the case it would find the instance's
// own value: once the name's slot knows (for this type, at this version tag)
// that no class attribute can take precedence, attr() reads the value kept
// inline in the instance directly. Here, past that read, the slot learns a
// type it does not know yet, and everything takes the generic path. Any
// change to the type or a base gives it a new version tag.
Ref detail::look_up_attr(PyObject* o, Name name) {
    NameSlot* slot = name.slot;
    PyTypeObject* type = Py_TYPE(o);
    if (g_fast && !still_holds(slot->attr_type, slot->attr_tag, type)) {
        if (type == &PyModule_Type) return module_attribute(slot, o);
        if (instance_value_wins(type, slot->obj) && type->tp_version_tag != 0) {
            slot->attr_type = type;
            slot->attr_tag = type->tp_version_tag;
            slot->attr_keys = nullptr;
            slot->attr_index = -1;
            if (layout::DictKeys* keys = g_internals ? layout::shared_keys(type) : nullptr) {
                slot->attr_keys = keys;
                slot->attr_index = layout::index_of(keys, slot->obj, keys->nentries);
            }
        }
    }
    return check(PyObject_GetAttr(o, slot->obj));
}

void set_attr(PyObject* o, PyObject* name, PyObject* value) { check(PyObject_SetAttr(o, name, value)); }

// The interpreter's own store into an inline attribute that already has a
// value, where attr() has learnt that nothing on the type takes precedence
// and no instance dict exists that would have to see the change.
void set_attr(PyObject* o, Name name, PyObject* value) {
    NameSlot* slot = name.slot;
    PyTypeObject* type = Py_TYPE(o);
    if (still_holds(slot->attr_type, slot->attr_tag, type) && slot->attr_index >= 0 &&
        type->tp_setattro == PyObject_GenericSetAttr && slot->attr_keys == layout::shared_keys(type) &&
        layout::no_dict_object(o)) {
        if (PyObject** stored = layout::value_slot(o, slot->attr_index); stored != nullptr && *stored != nullptr) {
            Ref old = Ref::steal(std::exchange(*stored, Ref::borrow(value).release()));
            return;
        }
    }
    check(PyObject_SetAttr(o, slot->obj, value));
}

Ref item(PyObject* o, PyObject* key) {
    // d[key] on an exact dict reads it directly and raises its KeyError, as
    // the interpreter's own dict subscript does.
    if (g_fast && PyDict_CheckExact(o)) {
        PyObject* found = nullptr;
        if (check(PyDict_GetItemRef(o, key, &found)) == 1) return Ref::steal(found);
        Ref args = check(PyTuple_Pack(1, key));
        PyErr_SetObject(PyExc_KeyError, args);
        throw_current();
    }
    return check(PyObject_GetItem(o, key));
}

Ref detail::item_at_generic(PyObject* seq, Py_ssize_t i) { return check(PyObject_GetItem(seq, integer(i))); }

void set_item(PyObject* o, PyObject* key, PyObject* value) { check(PyObject_SetItem(o, key, value)); }

bool truthy_generic(PyObject* o) { return check(PyObject_IsTrue(o)) == 1; }

bool detail::equal_generic(PyObject* a, PyObject* b) {
    // str == str compares the texts, as the interpreter's own fast path
    // does: a text is kept in the narrowest kind that holds it, so texts of
    // another length or kind differ.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        if (a == b) return true;
        if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(a)) * PyUnicode_KIND(a)) == 0;
    }
    return compare(a, b, Py_EQ);
}

bool compare(PyObject* a, PyObject* b, int op) { return check(PyObject_RichCompareBool(a, b, op)) == 1; }

bool is_instance(PyObject* o, PyObject* cls) { return check(PyObject_IsInstance(o, cls)) == 1; }

bool contains(PyObject* container, PyObject* value) {
    // `in` on an exact dict or set asks it directly, as the interpreter
    // does; a set value is left to the generic path, which also looks for
    // it as a frozenset.
    if (PyDict_CheckExact(container)) return check(PyDict_Contains(container, value)) == 1;
    if (PyAnySet_CheckExact(container) && !PySet_Check(value)) return check(PySet_Contains(container, value)) == 1;
    return check(PySequence_Contains(container, value)) == 1;
}

Py_ssize_t detail::length_generic(PyObject* o) {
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
    if (pieces.size() == 2) return concat(pieces.begin()[0].text, pieces.begin()[1].text);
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

static_assert(sizeof(Kw) == 2 * sizeof(PyObject*), "a dict entry is a key and a value, side by side");

Ref new_dict(std::initializer_list<Kw> entries) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(entries.size());
    if (g_internals && n > 0) {
        // The dict display's own constructor: keys and values read in place.
        const Kw* first = entries.begin();
        return check(_PyDict_FromItems(&first->name, 2, &first->value, 2, n));
    }
    // Sized for its entries, as a dict display is: no resize while filling.
    Ref d = check(n > 5 ? _PyDict_NewPresized(n) : PyDict_New());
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

Ref detail::look_up_global(Name name) {
    NameSlot* slot = name.slot;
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

namespace {
// Whether o's own attributes cannot hold `name` (so it cannot shadow the
// function that method() remembered in `found`): method()'s inline test,
// once keys added to the class's shared keys since are searched too.
bool unshadowed(NameSlot* slot, NameSlot::MethodFound& found, PyObject* o, PyTypeObject* type) {
    if (type->tp_dictoffset == 0) return true;
    layout::DictKeys* keys = layout::shared_keys(type);
    if (keys != nullptr && keys == found.keys && found.index < 0 && keys->nentries != found.entries) {
        found.index = layout::index_of(keys, slot->obj, keys->nentries);
        found.entries = keys->nentries;
    }
    return detail::surely_unshadowed(found, o, type);
}

// For C.name, C a class whose metaclass has no attribute `name`: the
// attribute found in C's MRO, which the metaclass's look-up gives through
// its __get__(None, C) when it has one. Borrowed (C's MRO keeps it while
// the tag stands); null when the slot does not know.
PyObject* class_attribute(NameSlot* slot, PyObject* o) {
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(o);
    PyTypeObject* meta = Py_TYPE(o);
    if (meta->tp_getattro != PyType_Type.tp_getattro) return nullptr;
    if (!still_holds(slot->cls_type, slot->cls_tag, cls) || slot->cls_meta_tag != meta->tp_version_tag) {
        if (_PyType_Lookup(meta, slot->obj) != nullptr) return nullptr;
        PyObject* found = _PyType_Lookup(cls, slot->obj);
        if (found == nullptr || cls->tp_version_tag == 0 || meta->tp_version_tag == 0) return nullptr;
        slot->cls_type = cls;
        slot->cls_tag = cls->tp_version_tag;
        slot->cls_meta_tag = meta->tp_version_tag;
        slot->cls_attr = found;
    }
    return slot->cls_attr;
}

// A class method of a built-in type whose form dispatch() calls directly.
bool dispatched_class_method(PyObject* found) {
    if (!Py_IS_TYPE(found, &PyClassMethodDescr_Type)) return false;
    int flags = reinterpret_cast<PyMethodDescrObject*>(found)->d_method->ml_flags;
    return (flags & METH_CLASS) && detail::enterable_form(flags & ~METH_CLASS);
}
}  // namespace

Callee detail::look_up_method(PyObject* o, Name name) {
    NameSlot* slot = name.slot;
    PyTypeObject* type = Py_TYPE(o);
    if (g_fast && PyType_Check(o)) {
        if (PyObject* found = class_attribute(slot, o)) {
            // A class method and the class, which dispatch() calls as the
            // bound method would call them, without making it.
            if (dispatched_class_method(found)) return {Ref::borrow(found), o};
            if (descrgetfunc get = Py_TYPE(found)->tp_descr_get) return {check(get(found, nullptr, o)), nullptr};
            return {Ref::borrow(found), nullptr};
        }
    }
    for (NameSlot::MethodFound& found : slot->meth)
        if (still_holds(found.type, found.tag, type) && unshadowed(slot, found, o, type))
            return {Ref::borrow(found.func), o};
    if (g_fast && Py_IS_TYPE(o, &PyModule_Type)) return {module_attribute(slot, o), nullptr};
    if (!g_internals) return {attr(o, slot->obj), nullptr};
    // The interpreter's own LOAD_ATTR for a call: an unbound function and
    // o, or the attribute's value.
    PyObject* found = nullptr;
    int unbound = _PyObject_GetMethod(o, slot->obj, &found);
    if (found == nullptr) throw_current();
    if (unbound && type->tp_getattro == PyObject_GenericGetAttr && type->tp_version_tag != 0) {
        layout::DictKeys* keys = layout::shared_keys(type);
        if (type->tp_dictoffset == 0 || (keys != nullptr && layout::inline_values(o) != nullptr)) {
            // Found on the type, which keeps it as long as the tag stands.
            // The entry this type had, else the older one.
            int which = slot->meth[1].type == type ? 1 : slot->meth[0].type == type ? 0 : slot->meth_next;
            slot->meth_next = static_cast<unsigned char>(which ^ 1);
            NameSlot::MethodFound& entry = slot->meth[which];
            entry.type = type;
            entry.tag = type->tp_version_tag;
            entry.func = found;
            entry.keys = keys;
            entry.entries = keys != nullptr ? keys->nentries : 0;
            entry.index = keys != nullptr ? layout::index_of(keys, slot->obj, entry.entries) : -1;
        }
    }
    return {Ref::steal(found), unbound ? o : nullptr};
}

namespace detail {
Ref keyword_names(PyObject* const* names, std::size_t n) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Ref::borrow(names[i]).release());
    return t;
}
}  // namespace detail

namespace {
// Whether int(o) surely raises ValueError: o is an exact str of ASCII
// characters among which is a letter, which no base-10 literal holds.
bool surely_no_integer(PyObject* o) {
    if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_ASCII(o)) return false;
    const auto* c = static_cast<const unsigned char*>(PyUnicode_DATA(o));
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(o); i < n; ++i)
        if ((c[i] | 0x20) >= 'a' && (c[i] | 0x20) <= 'z') return true;
    return false;
}
}  // namespace

Ref call_except(PyObject* exc_type, PyObject* f, PyObject* arg) {
    // The outcome the handler swallows, known without making the exception.
    if (g_fast && f == reinterpret_cast<PyObject*>(&PyLong_Type) && exc_type == PyExc_ValueError &&
        surely_no_integer(arg))
        return Ref();
    PyObject* result = PyObject_CallOneArg(f, arg);
    if (result != nullptr) return Ref::steal(result);
    if (!PyErr_ExceptionMatches(exc_type)) throw_current();
    PyErr_Clear();
    return Ref();
}

void set_global(PyObject* name, PyObject* value) { check(PyDict_SetItem(g_namespace, name, value)); }

}  // namespace rt
