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
};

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
// A borrowed, process-lifetime str object for the literal.
template <Literal L>
inline PyObject* operator""_n() {
    return Interned<L>::slot.obj;
}
}  // namespace literals

}  // namespace rt
