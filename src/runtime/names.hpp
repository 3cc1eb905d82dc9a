// Constant texts, made once.
//
// "symbol"_n is an interned Python str for that literal. Every literal used
// this way registers itself when the extension is loaded; intern_all(),
// called once at module start-up, creates them all, so no call ever builds a
// constant text. The objects live for the whole process (raw pointers, never
// released: the interpreter may be gone before static destructors run).
#pragma once

#include "runtime/ref.hpp"

#include <cstddef>

namespace rt {

struct NameSlot {
    explicit NameSlot(const char* text);
    const char* text;
    PyObject* obj = nullptr;
    // What global() last found for this name, and the namespace version it
    // found it at (see lookup.hpp). Borrowed: the namespace owns it, and any
    // change to the namespace makes the version stale before the object can go.
    PyObject* global_value = nullptr;
    unsigned long long global_version = 0;
    // The last type on which attr() found that this name has no class
    // attribute that could take precedence over the instance's own
    // (see api.cpp), and that type's version tag then.
    PyTypeObject* attr_type = nullptr;
    unsigned int attr_tag = 0;
    // Where instances of attr_type keep the value inline (3.13 layout):
    // the type's shared keys and the name's index in them, or -1.
    void* attr_keys = nullptr;
    Py_ssize_t attr_index = -1;
    // What method() last found for this name on two types: a function of
    // `type` (at `tag`) called with the object first, unless the instance
    // shadows it. `index` is the name's index in the shared keys, or -1 when
    // it was not among their first `entries`. A name called on two kinds of
    // object (dict.get and a class's get) keeps both.
    struct MethodFound {
        PyTypeObject* type = nullptr;
        unsigned int tag = 0;
        PyObject* func = nullptr;
        void* keys = nullptr;
        Py_ssize_t index = -1;
        Py_ssize_t entries = 0;
    };
    MethodFound meth[2];
    unsigned char meth_next = 0;  // the entry a new type replaces
    // What attr() and method() last found for this name in a module's
    // namespace, and the namespace version then (see api.cpp).
    PyObject* mod_dict = nullptr;
    PyObject* mod_value = nullptr;
    unsigned long long mod_version = 0;
    // What method() last found for this name on a class object: the class
    // (at cls_tag, its metaclass at cls_meta_tag, which had no such
    // attribute) and the attribute in the class's MRO.
    PyTypeObject* cls_type = nullptr;
    unsigned int cls_tag = 0;
    unsigned int cls_meta_tag = 0;
    PyObject* cls_attr = nullptr;
};

// A constant text: converts to its borrowed str object; global() also uses
// its slot to remember what the name was bound to.
struct Name {
    NameSlot* slot;
    operator PyObject*() const noexcept { return slot->obj; }
    PyObject* get() const noexcept { return slot->obj; }
};

namespace detail {
extern unsigned long long g_version;

// The value of m.name that attr() and method() remembered for a module of
// the exact module type, while its namespace is unchanged; null otherwise.
inline PyObject* remembered_module_value(NameSlot* slot, PyObject* m) {
    if (!Py_IS_TYPE(m, &PyModule_Type) || slot->mod_version != g_version || slot->mod_dict == nullptr) return nullptr;
    return slot->mod_dict == PyModule_GetDict(m) ? slot->mod_value : nullptr;
}
}  // namespace detail

// Creates every registered text; throws PyError on failure. Idempotent.
void intern_all();

template <std::size_t N>
struct Literal {
    constexpr Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    char text[N];
};

template <Literal L>
struct Interned {
    static inline NameSlot slot{L.text};
};

inline namespace literals {
// The literal's process-lifetime str object (borrowed) and its slot.
template <Literal L>
inline Name operator""_n() {
    return Name{&Interned<L>::slot};
}
}  // namespace literals

}  // namespace rt
