// The import and class statements, with the interpreter's semantics, for
// module start-up written in C++. Imports bind into the namespace that
// global() reads.
#pragma once

#include "runtime/api.hpp"

namespace rt {

// `import module as name` (the top-level package, as `import a.b` binds `a`).
void import_as(PyObject* module, PyObject* as);
// `from module import a, b`: an attribute, else an already loaded
// submodule, else ImportError "cannot import name a".
void from_import(PyObject* module, std::initializer_list<PyObject*> names);
// `from module import *`: __all__, else the public keys of __dict__; every
// value is read before any is bound.
void star_import(PyObject* module);

// The bases of a class statement as written and as resolved through
// __mro_entries__ (replaced: some base was resolved that way).
struct ClassBases {
    Ref written;
    Ref resolved;
    bool replaced;
};
ClassBases class_bases(Ref written);
// The most derived metaclass of the bases (`type` for none).
Ref most_derived_metaclass(PyObject* bases);
// metaclass.__prepare__(name, bases), or a new dict when it has none.
Ref class_namespace(PyObject* metaclass, PyObject* name, PyObject* bases);

}  // namespace rt
