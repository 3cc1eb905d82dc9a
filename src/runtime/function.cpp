/*
 * Joins C++ bodies to Python's calling conventions, in both directions. Incoming calls reach a
 * FunctionObject, whose invoke pointer gets the arguments as an array and a keyword view; parse()
 * turns such arguments into one Ref per parameter, checked against a Signature. Outgoing calls go
 * through dispatch(), which enters known kinds of callable directly and leaves the rest to
 * PyObject_Vectorcall. set_module_identity() has to run first, because names, code objects and
 * built-ins are made from the globals it sets.
 */
#include "runtime/function.hpp"

#include "runtime/api.hpp"


namespace rt {

namespace {
// Owned references, null until set_module_identity() runs and then kept for the life of the
// process unless a retry replaces them.
PyObject* g_module = nullptr;
PyObject* g_module_name = nullptr;
PyObject* g_filename = nullptr;

// Returns a new reference: the caller either keeps it, as make_name() does, or has to steal it, as
// make_code() does.
PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw_current();
    return s;
}

// The argument-count error, in the same words for every function.
void raise_count(const Signature& s, Py_ssize_t given) {
    // With one parameter and no arguments the text reads "f() takes exactly 1 positional argument
    // (0 given)"; the plural s appears for any other n.
    Py_ssize_t n = static_cast<Py_ssize_t>(s.params.size());
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.name, "exactly", n,
                 n == 1 ? "" : "s", given);
}

// Gives -1 for an unknown name and for a key that is not a string, with no exception set, so a
// caller that must tell the two apart checks the key's type first.
Py_ssize_t find_param(const Signature& s, PyObject* key) {
    if (!PyUnicode_Check(key)) return -1;
    for (std::size_t i = 0; i < s.params.size(); ++i)
        if (PyUnicode_EqualToUTF8(key, s.params[i].name)) return static_cast<Py_ssize_t>(i);
    return -1;
}

// Refuses anything but exactly the built-in type; a subclass gets a note.
bool check_exact(const Param& p, PyObject* value, PyTypeObject* type) {
    if (Py_IS_TYPE(value, type)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
                 type->tp_name, Py_TYPE(value)->tp_name);
    // The TypeError is taken out of the interpreter before add_note is called, since Python code
    // must not run with an exception pending. If the note can't be made or attached, that second
    // failure is cleared and the TypeError goes out without it.
    if (PyObject_TypeCheck(value, type)) {
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* note = PyUnicode_FromFormat(
            "Instances of subclasses of built-in types are refused here; pass an exact %s.", type->tp_name);
        if (note != nullptr) {
            Ref r = Ref::steal(PyObject_CallMethodOneArg(exc, "add_note"_n, note));
            Ref::steal(note);
        }
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    return false;
}

// int() of a number; anything that is no number is refused like a wrong type.
bool convert_integer(const Param& p, Ref& value) {
    // An exact int is left untouched. Other numbers are replaced in the caller's slot: True
    // becomes 1 and 2.7 becomes 2, while the string "5" is refused because it does not pass
    // PyNumber_Check.
    if (PyLong_CheckExact(value.get())) return true;
    if (!PyNumber_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
                     "int", Py_TYPE(value.get())->tp_name);
        return false;
    }
    PyObject* converted = PyNumber_Long(value);
    if (converted == nullptr) return false;
    value = Ref::steal(converted);
    return true;
}

bool add_definition_entry(const Signature& s) {
    // Expects an exception to be set. It is taken out, given an entry for the function's
    // definition line and set again; the constant false lets callers return this call directly as
    // their own failure.
    PyError e = PyError::fetch();
    add_traceback(e, detail::dotted_of(s), s.line);
    e.restore();
    return false;
}

// The interpreter's entry point for functions written in Python, learnt at
// start-up from a function made for the purpose.
vectorcallfunc g_python_entry = nullptr;

// The probe is never run; only the vectorcall pointer that PyFunction_New stored in it is read.
// The pointer outlives the probe because it is the address of an interpreter function.
void learn_python_entry() {
    if (g_python_entry != nullptr) return;
    Ref code = check(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<kline>", "probe", 0)));
    Ref globals = check(PyDict_New());
    Ref probe = check(PyFunction_New(code, globals));
    g_python_entry = PyVectorcall_Function(probe);
}
}  // namespace

// The name is fetched before anything is replaced, so a failure there leaves the three globals as
// they were. Each exchange puts the new pointer in place before the old reference is dropped.
void set_module_identity(PyObject* module, PyObject* filename) {
    // Replaced only when a start-up is retried on a new module object.
    Ref name = check(PyModule_GetNameObject(module));
    Ref::steal(std::exchange(g_module, Ref::borrow(module).release()));
    Ref::steal(std::exchange(g_module_name, name.release()));
    Ref::steal(std::exchange(g_filename, Ref::borrow(filename).release()));
    learn_python_entry();
}

// The pointer is borrowed, and null before set_module_identity().
PyObject* module_name() noexcept { return g_module_name; }

namespace detail {

namespace {
// The method definitions of this module's built-in functions, side by side,
// so that whether a built-in is one of them is one range check.
PyMethodDef g_own_defs[32] = {};
// The source pointer at index i tells which definition g_own_defs[i] was copied from. Entries are
// never removed or moved, as built-in objects keep pointing at their definition.
const PyMethodDef* g_own_sources[32] = {};
std::size_t g_own_count = 0;

bool is_own(const PyMethodDef* def) noexcept { return def >= g_own_defs && def < g_own_defs + g_own_count; }

// This module's copy of `def`, made once; `def` itself when the table is full.
PyMethodDef* own_def(PyMethodDef* def) noexcept {
    // Looked up by address, so repeated requests for one definition share a slot. The copy is
    // taken at the first request; later changes to the source do not reach it.
    for (std::size_t i = 0; i < g_own_count; ++i)
        if (g_own_sources[i] == def) return &g_own_defs[i];
    // A definition that finds no slot still works, but is_own() is false for it and dispatch()
    // takes the general call.
    if (g_own_count == std::size(g_own_defs)) return def;
    g_own_sources[g_own_count] = def;
    g_own_defs[g_own_count] = *def;
    return &g_own_defs[g_own_count++];
}

// A built-in of the one-argument or no-argument form, called as the
// interpreter calls one: inside a recursion check.
[[gnu::noinline]] PyObject* call_guarded(PyCFunction meth, PyObject* self, PyObject* arg) noexcept {
    // When the limit is reached, null is returned with RecursionError set and meth is not entered.
    // Leaving is paired only with a successful enter.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = meth(self, arg);
    Py_LeaveRecursiveCall();
    return result;
}

// Whether a built-in of an enterable form takes these arguments as given.
inline bool takes(int form, Py_ssize_t n, PyObject* kwnames) {
    // n leaves out self. A one-argument method called with n == 2 gives false, as does any keyword
    // name for a form without METH_KEYWORDS; the general call then raises the proper error.
    if (form == (METH_FASTCALL | METH_KEYWORDS)) return true;
    if (kwnames != nullptr) return false;
    return form == METH_FASTCALL || (form == METH_O && n == 1) || (form == METH_NOARGS && n == 0);
}

// def's function of that form, entered with self and the n arguments as
// the interpreter's own calls of built-ins enter it.
inline PyObject* enter(PyMethodDef* def, int form, PyObject* self, PyObject* const* args, Py_ssize_t n,
                       PyObject* kwnames) {
    // ml_meth is declared as PyCFunction whatever the function's real parameters are, so it has to
    // be cast back to the type its flags name before the call. The form must already have passed
    // takes().
    if (form == (METH_FASTCALL | METH_KEYWORDS))
        return reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth))(self, args, n,
                                                                                                        kwnames);
    if (form == METH_FASTCALL)
        return reinterpret_cast<PyCFunctionFast>(reinterpret_cast<void (*)()>(def->ml_meth))(self, args, n);
    // Only the one-argument and no-argument forms get here; the no-argument form receives null as
    // its argument.
    return call_guarded(def->ml_meth, self, n == 1 ? args[0] : nullptr);
}

// A class method of a built-in type with a class first (method() gives
// this form for C.name): entered as the bound method that C.name would make
// enters it, with C as its self. Out of line, so that the other cases of
// dispatch() stay calls in tail position.
[[gnu::noinline]] PyObject* call_class_method(PyObject* func, PyObject* const* args, std::size_t nargs,
                                              PyObject* kwnames) noexcept {
    // dispatch() guarantees nargs > 0, so args[0] exists.
    auto* descr = reinterpret_cast<PyMethodDescrObject*>(func);
    PyMethodDef* def = descr->d_method;
    PyObject* cls = args[0];
    // A first argument that is no class, or a class not derived from the descriptor's type, is
    // left to the descriptor's own call, which raises the error.
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), descr->d_common.d_type))
        return PyObject_Vectorcall(func, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    // METH_CLASS is masked out because the form tests compare for equality. For dict.fromkeys with
    // args {dict, keys}, nargs is 2 and n is 1: the function is entered with dict as self and keys
    // as its only argument.
    const int form = def->ml_flags & ~METH_CLASS;
    const auto n = static_cast<Py_ssize_t>(nargs) - 1;
    if (enterable_form(form) && takes(form, n, kwnames)) return enter(def, form, cls, args + 1, n, kwnames);
    // Anything else raises what the bound method raises.
    Ref bound = Ref::steal(PyCMethod_New(def, cls, nullptr, nullptr));
    if (bound.is_null()) return nullptr;
    // The offset flag is left out here, so the callee may not touch the slot before args + 1,
    // which holds cls. The bound method stays alive in its Ref until the call returns.
    return PyObject_Vectorcall(bound, args + 1, static_cast<std::size_t>(n), kwnames);
}
}  // namespace

// nargs is the bare positional count, and keyword values follow the positional ones in args. Since
// the offset flag is passed on, the slot args[-1] must exist and be writable by the callee. The
// result is a new reference, or null with an exception set. Each fast branch that does not fit
// falls through to the general call at the end.
PyObject* dispatch(PyObject* func, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    if (fast_paths()) {
        if (PyCFunction_CheckExact(func)) {
            auto* cf = reinterpret_cast<PyCFunctionObject*>(func);
            PyMethodDef* def = cf->m_ml;
            // Only definitions copied by own_def() are entered here, in two forms: fast-call with
            // keywords, and no-argument when the call has none. The flags are compared whole, so
            // an additional flag leads to the general call.
            if (is_own(def)) {
                if (def->ml_flags == (METH_FASTCALL | METH_KEYWORDS))
                    return reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth))(
                        cf->m_self, args, static_cast<Py_ssize_t>(nargs), kwnames);
                if (def->ml_flags == METH_NOARGS && nargs == 0 && kwnames == nullptr)
                    return def->ml_meth(cf->m_self, nullptr);
            }
        } else if (Py_IS_TYPE(func, &PyFunction_Type)) {
            // The function type's vectorcall slot, as PyVectorcall_Function reads it.
            vectorcallfunc entry = reinterpret_cast<PyFunctionObject*>(func)->vectorcall;
            // A Python function whose vectorcall slot was replaced fails this comparison and is
            // called the general way. The null test matters before start-up, when g_python_entry
            // is itself null and would equal an empty slot.
            if (entry == g_python_entry && entry != nullptr)
                return entry(func, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
        } else if (Py_IS_TYPE(func, &PyMethodDescr_Type) && nargs > 0) {
            // A method of a built-in type (fast-call, one-argument or
            // no-argument), called with an object of exactly that type
            // first: entered as the interpreter's own method-descriptor
            // calls enter it.
            auto* descr = reinterpret_cast<PyMethodDescrObject*>(func);
            PyMethodDef* def = descr->d_method;
            auto n = static_cast<Py_ssize_t>(nargs) - 1;
            // For list.append with args {items, x}, nargs is 2 and n is 1, which suits the
            // one-argument form, so items becomes self and x the argument. An instance of a
            // subclass of list fails the exact type test and takes the general call.
            if (Py_IS_TYPE(args[0], descr->d_common.d_type) && enterable_form(def->ml_flags) &&
                takes(def->ml_flags, n, kwnames))
                return enter(def, def->ml_flags, args[0], args + 1, n, kwnames);
        } else if (Py_IS_TYPE(func, &PyClassMethodDescr_Type) && nargs > 0) {
            return call_class_method(func, args, nargs, kwnames);
        }
    }
    return PyObject_Vectorcall(func, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

PyObject* make_name(const Signature& s) {
    // The Signature keeps the reference and the returned pointer is borrowed from it; a caller
    // that hands the name to Python must take its own reference. The same holds for
    // make_qualname() and dotted_of().
    s.name_obj = intern(s.name);
    return s.name_obj;
}

PyObject* make_qualname(const Signature& s) {
    s.qualname_obj = intern(s.qualname);
    return s.qualname_obj;
}

PyObject* dotted_of(const Signature& s) {
    // Built once from the module's name and the qualified name: module "a.b" and "C.f" give
    // "a.b.C.f". The text keeps the module name current at the first use.
    if (s.dotted_obj == nullptr) {
        PyObject* d = PyUnicode_FromFormat("%U.%s", g_module_name, s.qualname);
        if (d == nullptr) throw_current();
        // Interning may swap d for an equal string that already exists, so the pointer is cached
        // only afterwards.
        PyUnicode_InternInPlace(&d);
        s.dotted_obj = d;
    }
    return s.dotted_obj;
}

// Checks the slots in parameter order and stops at the first refusal. Converted integers replace
// the originals in values. The slots must be filled, which parse() ensures before calling this.
bool accepted(const Signature& s, Ref* values) {
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param& p = s.params[i];
        switch (p.accept) {
            case Accept::any:
                break;
            case Accept::exact_str:
                if (!check_exact(p, values[i], &PyUnicode_Type)) return false;
                break;
            case Accept::exact_list:
                if (!check_exact(p, values[i], &PyList_Type)) return false;
                break;
            case Accept::integer:
                // Unlike a refused exact type, a failed integer conversion gets a traceback entry
                // for the function.
                if (!convert_integer(p, values[i])) return add_definition_entry(s);
                break;
        }
    }
    return true;
}

// values needs one null slot per parameter, plus one at index n when the signature takes extra
// keywords. On failure it returns false with an exception set, and some slots may already be
// filled; their Refs release them. There are no defaults: each parameter has to come from the
// call.
bool parse(const Signature& s, PyObject* const* args, Py_ssize_t nargs, KwView kw, Ref* values) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(s.params.size());
    if (nargs > n) {
        raise_count(s, nargs);
        return add_definition_entry(s);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = Ref::borrow(args[i]);
    // Parameters not given by position must come by keyword, in order.
    Py_ssize_t matched = 0;
    // For f(a, b) called as f(1, b=2), the loop starts at i = 1, finds b among the keywords and
    // sets matched to 1. With kw.count also 1, the second pass over the keywords is skipped.
    for (Py_ssize_t i = nargs; i < n; ++i) {
        for (Py_ssize_t k = 0; k < kw.count; ++k) {
            if (PyUnicode_Check(kw.keys[k]) && PyUnicode_EqualToUTF8(kw.keys[k], s.params[i].name)) {
                values[i] = Ref::borrow(kw.values[k]);
                ++matched;
                break;
            }
        }
        if (values[i].is_null()) {
            // The first missing parameter's index is reported as the number given: f(a, b) called
            // as f(1) says 1 given.
            raise_count(s, i);
            return add_definition_entry(s);
        }
    }
    Ref kwargs;
    if (s.varkw) {
        kwargs = Ref::steal(PyDict_New());
        if (kwargs.is_null()) return false;
    }
    // Runs when some keyword was not used above, or when extras must be collected. For f(a, b)
    // called as f(1, 2, a=3), matched is 0 and kw.count is 1, so the leftover a has to be
    // explained.
    if (kw.count > matched || s.varkw) {
        for (Py_ssize_t k = 0; k < kw.count; ++k) {
            PyObject* key = kw.keys[k];
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name);
                return add_definition_entry(s);
            }
            Py_ssize_t j = find_param(s, key);
            // At or past nargs the keyword already filled its slot. From 0 to nargs - 1 it repeats
            // a positional argument, and -1 means no such parameter, so it is either an error or
            // an extra.
            if (j >= nargs) continue;
            if (j >= 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.name, key);
                return add_definition_entry(s);
            }
            if (!s.varkw) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name, key);
                return add_definition_entry(s);
            }
            if (PyDict_SetItem(kwargs, key, kw.values[k]) < 0) return false;
        }
    }
    // Types are checked only once all arguments have found their place, so a wrong count or
    // keyword is reported before a wrong type. The extras go in afterwards, as accepted() looks at
    // the declared parameters alone.
    if (!accepted(s, values)) return false;
    if (s.varkw) values[n] = std::move(kwargs);
    return true;
}

}  // namespace detail

// ---- function-like objects for class namespaces ----

namespace {

// The Python object for one C++ function. sig is not owned and must outlive the object; dict,
// code, annotations and doc are owned references, of which dict and annotations may be null.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Signature* sig;
    detail::InvokeFn invoke;
    detail::StartFn start;  // for an async function, else null
    PyObject* dict;
    PyObject* code;
    PyObject* annotations;
    PyObject* doc;
};

// Static types: the slots are filled in before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // nargsf may carry the offset flag in its top bit, which this strips.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return as_fn(self)->invoke(args, nargs, detail::kw_view(args, nargs, kwnames));
}

// Called with a tuple and a dict whose keys the interpreter has not
// checked (for instance through type(f).__call__).
PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Holds borrowed pointers: the kwargs dict keeps keys and values alive. Keys may be of any
    // type here, which is why parse() checks for strings itself.
    std::vector<PyObject*> keys, values;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(kwargs, &pos, &k, &v)) {
            keys.push_back(k);
            values.push_back(v);
        }
    }
    detail::KwView kw{keys.data(), values.data(), static_cast<Py_ssize_t>(keys.size())};
    // The tuple's own item array serves as the argument array, so positional arguments are not
    // copied.
    return as_fn(self)->invoke(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), kw);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class yields the function itself, access through an instance a bound
    // method that passes obj as the first argument.
    if (obj == nullptr || obj == Py_None) return Ref::borrow(self).release();
    return PyMethod_New(self, obj);
}

// Only dict and annotations are visited, since they can refer back to the function. A code object
// or a string can't be part of a cycle the collector would need to break.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    return 0;
}

int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    return 0;
}

void fn_dealloc(PyObject* self) {
    // Untracked first, so that a collection started while the fields are being released does not
    // visit a half-cleared object.
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    FunctionObject* f = as_fn(self);
    Ref::steal(f->code);
    Ref::steal(f->doc);
    PyObject_GC_Del(self);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", detail::qualname_of(*as_fn(self)->sig), self);
}

PyObject* get_name(PyObject* self, void*) { return Ref::borrow(detail::name_of(*as_fn(self)->sig)).release(); }
PyObject* get_qualname(PyObject* self, void*) {
    return Ref::borrow(detail::qualname_of(*as_fn(self)->sig)).release();
}
PyObject* get_module(PyObject*, void*) { return Ref::borrow(g_module_name).release(); }
PyObject* get_doc(PyObject* self, void*) { return Ref::borrow(as_fn(self)->doc).release(); }
PyObject* get_code(PyObject* self, void*) { return Ref::borrow(as_fn(self)->code).release(); }
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    // The field is null after a deletion, an assignment of None or fn_clear(). The new dict is
    // stored, so entries a caller adds are seen by the next read.
    if (f->annotations == nullptr) f->annotations = PyDict_New();
    return Ref::borrow(f->annotations).release();
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value != nullptr && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    FunctionObject* f = as_fn(self);
    // The old value is dropped only after the field holds the new one: its release can run Python
    // code that reads this attribute.
    PyObject* old = f->annotations;
    f->annotations = (value == nullptr || value == Py_None) ? nullptr : Ref::borrow(value).release();
    Ref::steal(old);
    return 0;
}
// Serves __defaults__ and __kwdefaults__: parse() requires each parameter, so there are none to
// show.
PyObject* get_none(PyObject*, void*) { return none().release(); }

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void init_function_type() {
    static bool ready = false;
    // The flag is set only after PyType_Ready succeeds, so a failed attempt can be repeated by the
    // next caller.
    if (ready) return;
    FunctionType.tp_name = "cpp_function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    // The method-descriptor flag lets the interpreter call the function with the instance as first
    // argument, without making a bound method. That relies on fn_descr_get() binding in just that
    // way.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = fn_call;
    FunctionType.tp_descr_get = fn_descr_get;
    FunctionType.tp_dealloc = fn_dealloc;
    FunctionType.tp_traverse = fn_traverse;
    FunctionType.tp_clear = fn_clear;
    FunctionType.tp_repr = fn_repr;
    FunctionType.tp_getset = fn_getset;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    check(PyType_Ready(&FunctionType));
    ready = true;
}

// A code object that tells inspect the parameters and, for an async
// function, that calling it gives a coroutine.
Ref make_code(const Signature& s, bool is_async) {
    // The text belongs to g_filename and must not be freed here.
    const char* fn = PyUnicode_AsUTF8(g_filename);
    if (fn == nullptr) throw_current();
    Ref code = check(reinterpret_cast<PyObject*>(PyCode_NewEmpty(fn, s.name, s.line)));
    Ref varnames = check(PyList_New(0));
    // The order matters: declared parameters come first and the name for extra keywords last,
    // where inspect looks for it.
    for (const Param& p : s.params) check(PyList_Append(varnames, Ref::steal(intern(p.name))));
    if (s.varkw) check(PyList_Append(varnames, "kwargs"_n));
    Ref names = check(PyList_AsTuple(varnames));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (is_async ? CO_COROUTINE : 0) | (s.varkw ? CO_VARKEYWORDS : 0);
    // PyCode_NewEmpty gives a code object without parameters, so replace() makes a described copy.
    // For parameters a and b plus extras, co_argcount is 2, co_varnames is ('a', 'b', 'kwargs')
    // and co_nlocals is 3; replace() refuses a co_nlocals that differs from the length of
    // co_varnames.
    return call{method(code, "replace"_n), kw{"co_argcount"_n, integer(static_cast<long long>(s.params.size()))},
                kw{"co_nlocals"_n, integer(length(names))}, kw{"co_varnames"_n, names},
                kw{"co_flags"_n, integer(flags)}};
}

}  // namespace

namespace detail {

// s is kept by address, so it has to outlive the object. A non-null start marks the function as
// async, both for its code flags and for start_own(). Everything that can throw is made before the
// object is allocated, so no half-filled object needs undoing.
Ref new_function_object(const Signature& s, InvokeFn invoke, StartFn start) {
    init_function_type();
    Ref code = make_code(s, start != nullptr);
    Ref annotations = check(PyDict_New());
    for (const auto& [name, text] : s.annotations) {
        Ref value = check(PyUnicode_FromString(text));
        check(PyDict_SetItemString(annotations, name, value));
    }
    Ref doc = s.doc ? check(PyUnicode_FromString(s.doc)) : none();
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (f == nullptr) throw_current();
    // The allocation leaves these fields uninitialised, so each one is set before
    // PyObject_GC_Track lets the collector visit the object.
    f->vectorcall = fn_vectorcall;
    f->sig = &s;
    f->invoke = invoke;
    f->start = start;
    f->dict = nullptr;
    f->code = code.release();
    f->annotations = annotations.release();
    f->doc = doc.release();
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

Started start_own(PyObject* func, PyObject* const* args, std::size_t nargs, PyObject* kwnames, bool& own) noexcept {
    // The type test has to precede as_fn(), whose cast is valid only for this type. own tells the
    // caller whether the function was handled here; when it is false nothing was called, and the
    // call must be made another way.
    own = fast_paths() && Py_IS_TYPE(func, &FunctionType) && as_fn(func)->start != nullptr;
    if (!own) return {};
    Py_ssize_t n = static_cast<Py_ssize_t>(nargs);
    return as_fn(func)->start(args, n, kw_view(args, n, kwnames));
}

Ref new_builtin(PyMethodDef* def, PyObject* self) {
    // A null self binds the built-in to the module, which must be set by then. Passing the
    // definition through own_def() is what lets dispatch() recognise the built-in later.
    return check(PyCMethod_New(own_def(def), self ? self : g_module, g_module_name, nullptr));
}

}  // namespace detail

}  // namespace rt
