// Traceback entries for functions written in C++.
//
// Each running body has a Frame: the name it reports and the line of the
// statement it is at, which at(N) records. When an exception leaves the
// body, one traceback entry with that file, line and name is added to it.
#pragma once

#include "runtime/error.hpp"

namespace rt {

struct Frame {
    PyObject* name = nullptr;  // the function name the entry reports
    int line = 0;
    Frame* outer = nullptr;
};

// The frame of the body running on this thread (null outside any body).
// Initial-exec and constant-initialised: one thread-pointer-relative load,
// no TLS lookup call, on every at().
extern constinit thread_local Frame* tls_current_frame __attribute__((tls_model("initial-exec")));

// Makes `frame` the current one for as long as the scope lives.
class FrameScope {
public:
    explicit FrameScope(Frame& frame) noexcept : frame_(frame) {
        frame_.outer = tls_current_frame;
        tls_current_frame = &frame_;
    }
    ~FrameScope() { tls_current_frame = frame_.outer; }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

private:
    Frame& frame_;
};

// Records the line of the statement the current body is at.
inline void at(int line) noexcept {
    if (Frame* frame = tls_current_frame) frame->line = line;
}

// Where entries point: the source path and the namespace they run in.
void set_traceback_origin(PyObject* filename, PyObject* globals) noexcept;

// Adds one traceback entry (file, `line`, `name`) to the exception.
void add_traceback(PyError& error, PyObject* name, int line) noexcept;

}  // namespace rt
