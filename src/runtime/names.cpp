/*
 * Gathers the slots as they are constructed, then gives each one its interned str in a single
 * pass.
 */
#include "runtime/names.hpp"

#include "runtime/error.hpp"

#include <vector>

namespace rt {

namespace {
std::vector<NameSlot*>& registry() {
    // Created on first call, so slots can register during static initialization in any order.
    static std::vector<NameSlot*>* slots = new std::vector<NameSlot*>();
    return *slots;
}
}  // namespace

NameSlot::NameSlot(const char* t) : text(t) { registry().push_back(this); }

void intern_all() {
    for (NameSlot* slot : registry()) {
        if (slot->obj != nullptr) continue;
        PyObject* s = PyUnicode_FromString(slot->text);
        if (s == nullptr) throw_current();
        PyUnicode_InternInPlace(&s);
        slot->obj = s;
    }
}

}  // namespace rt
