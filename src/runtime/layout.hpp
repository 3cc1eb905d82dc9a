// What the remembered look-ups read of the interpreter's own structures,
// and the test that what a name's slot remembered for a type still holds.
#pragma once

#include "runtime/ref.hpp"

#include <cstdint>

namespace rt {

// ---- the 3.13 layout of instance attributes kept inline ----
//
// An instance of a class without __slots__ keeps its attributes in an
// array right after its header, indexed like the class's shared keys
// (append-only: an index never changes). These mirror the interpreter's
// own structs and are read only when the running interpreter is 3.13.
namespace layout {

struct DictKeys {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    char indices[1];
};
struct DictValues {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};
struct KeyEntry {
    PyObject* key;
    PyObject* value;
};
constexpr uint8_t kSplitKeys = 2;

inline DictKeys* shared_keys(PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE))
        return nullptr;
    auto* keys = reinterpret_cast<DictKeys*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    return keys != nullptr && keys->kind == kSplitKeys ? keys : nullptr;
}

// The valid inline values of o, or null.
inline DictValues* inline_values(PyObject* o) {
    auto* values = reinterpret_cast<DictValues*>(reinterpret_cast<char*>(o) + sizeof(PyObject));
    return values->valid ? values : nullptr;
}

// Where o keeps the attribute at `index` of its class's shared keys (its
// value, or null for none), or null when its inline values do not hold it.
inline PyObject** value_slot(PyObject* o, Py_ssize_t index) {
    DictValues* values = index >= 0 ? inline_values(o) : nullptr;
    return values != nullptr && index < values->capacity ? &values->values[index] : nullptr;
}

// Whether o's instance dict was never made (its attributes live inline only).
inline bool no_dict_object(PyObject* o) {
    return reinterpret_cast<PyObject**>(o)[-3] == nullptr;
}

// The index of an interned name among the keys' first `count` entries, or -1.
inline Py_ssize_t index_of(DictKeys* keys, PyObject* name, Py_ssize_t count) {
    auto* entries = reinterpret_cast<KeyEntry*>(keys->indices + (std::size_t{1} << keys->log2_index_bytes));
    for (Py_ssize_t i = 0; i < count; ++i)
        if (entries[i].key == name) return i;
    return -1;
}
}  // namespace layout

// Whether what a slot remembered for `remembered` at version `tag` still
// holds for `type`: the same type, at the same (assigned) version tag.
inline bool still_holds(PyTypeObject* remembered, unsigned int tag, PyTypeObject* type) {
    return remembered == type && tag == type->tp_version_tag && tag != 0;
}

}  // namespace rt
