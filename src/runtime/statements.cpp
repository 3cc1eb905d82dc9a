/*
 * Performs the import and class statements through the C API. The import functions read values
 * from the imported module and bind them with set_global; from_import binds name by name, so a
 * failure leaves the earlier names bound. For a class, class_bases yields the resolved tuple from
 * which most_derived_metaclass picks the metaclass that class_namespace then asks for a namespace.
 */
#include "runtime/statements.hpp"

namespace rt {

namespace {

// An empty Ref means the attribute is missing; only AttributeError is suppressed, so other errors
// reach check().
Ref optional_attr(PyObject* o, PyObject* name) {
    PyObject* value = nullptr;
    check(PyObject_GetOptionalAttr(o, name, &value));
    return Ref::steal(value);
}

Ref import_from(PyObject* module, PyObject* name) {
    if (Ref value = optional_attr(module, name); !value.is_null()) return value;
    Ref full = format("%U.%U", check(PyModule_GetNameObject(module)), name);
    PyObject* found = nullptr;
    // During a circular import a submodule can be in sys.modules before its parent has the
    // attribute: for module a.b and name c, the key is a.b.c.
    if (check(PyDict_GetItemRef(PySys_GetObject("modules"), full, &found)) == 1) return Ref::steal(found);
    raise(PyExc_ImportError, "cannot import name %S", name);
}

// Only the first character counts, so _x and __name__ are both private, while an empty or non-str
// key is not. Names taken from __all__ skip this test.
bool is_private(PyObject* key) {
    return PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key) > 0 && PyUnicode_READ_CHAR(key, 0) == '_';
}

}  // namespace

void import_as(PyObject* module, PyObject* as) { set_global(as, import_module(module, Py_None)); }

void from_import(PyObject* module, std::initializer_list<PyObject*> names) {
    Ref imported = import_module(module, new_tuple(names));
    for (PyObject* name : names) set_global(name, import_from(imported, name));
}

void star_import(PyObject* module) {
    Ref imported = import_module(module, new_tuple({"*"_n}));
    Ref names;
    if (Ref all = optional_attr(imported, "__all__"_n); !all.is_null()) {
        names = check(PySequence_List(all));
    } else if (Ref dict = optional_attr(imported, "__dict__"_n); !dict.is_null()) {
        names = new_list();
        Ref keys = check(PyMapping_Keys(dict));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i)
            if (PyObject* key = PyList_GET_ITEM(keys.get(), i); !is_private(key)) check(PyList_Append(names, key));
    } else {
        raise(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
    }
    Ref values = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i)
        check(PyList_Append(values, attr(imported, PyList_GET_ITEM(names.get(), i))));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i)
        set_global(PyList_GET_ITEM(names.get(), i), PyList_GET_ITEM(values.get(), i));
}

ClassBases class_bases(Ref written) {
    Ref resolved = new_list();
    bool replaced = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(written.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(written.get(), i);
        Ref entries = PyType_Check(base) ? Ref() : optional_attr(base, "__mro_entries__"_n);
        if (entries.is_null()) {
            check(PyList_Append(resolved, base));
            continue;
        }
        // The hook receives the whole tuple as written, not just its own base.
        Ref got = call{entries, written};
        if (!PyTuple_Check(got.get())) raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
        // An empty result drops the base: (A, x) resolves to (A,) when x returns (), and replaced
        // is still set.
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(got.get()); ++j)
            check(PyList_Append(resolved, PyTuple_GET_ITEM(got.get(), j)));
        replaced = true;
    }
    return {std::move(written), check(PyList_AsTuple(resolved)), replaced};
}

Ref most_derived_metaclass(PyObject* bases) {
    PyTypeObject* winner = PyTuple_GET_SIZE(bases) ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // The winner only moves to a subtype: metaclasses type, M, type give M, while two
        // unrelated ones raise the conflict.
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

Ref class_namespace(PyObject* metaclass, PyObject* name, PyObject* bases) {
    if (Ref prepare = optional_attr(metaclass, "__prepare__"_n); !prepare.is_null()) return call{prepare, name, bases};
    return new_dict();
}

}  // namespace rt
