// Traceback entries for functions written in C++.
//
// Each body has a Frame: the name it reports and the line of the statement
// it is at. While the body runs, that line is the thread's current line,
// which at(N) sets with one store; the Frame keeps it while another body
// runs inside (a call) or while the body is suspended. When an exception
// leaves the body, one traceback entry with that file, line and name is
// added to it.
#pragma once

#include "runtime/error.hpp"

namespace rt {

struct Frame {
    PyObject* name = nullptr;  // the function name the entry reports (a synchronous body's is found on failure)
    int line = 0;              // its line whenever it is not the running body
};

// The line of the running body's statement on this thread. Initial-exec and
// constant-initialised: at() is one store relative to the thread pointer,
// with no TLS lookup call.
extern constinit thread_local int tls_line __attribute__((tls_model("initial-exec")));

// Runs `frame`'s body for as long as the scope lives: its line becomes the
// current one, and when the scope ends the frame takes the line the body
// reached and the enclosing body's line is back.
class FrameScope {
public:
    explicit FrameScope(Frame& frame) noexcept : frame_(frame), outer_line_(tls_line) { tls_line = frame.line; }
    ~FrameScope() {
        frame_.line = tls_line;
        tls_line = outer_line_;
    }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

private:
    Frame& frame_;
    int outer_line_;
};

// Records the line of the statement the running body is at.
inline void at(int line) noexcept { tls_line = line; }

// The line of the running body (inside its FrameScope).
inline int current_line() noexcept { return tls_line; }

// Where entries point: the source path and the namespace they run in.
void set_traceback_origin(PyObject* filename, PyObject* globals) noexcept;

// Adds one traceback entry (file, `line`, `name`) to the exception.
void add_traceback(PyError& error, PyObject* name, int line) noexcept;

}  // namespace rt
