// The interpreter lock released around work that touches no Python object.
#include <chrono>
#include <thread>

#include "native.hpp"

namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The interpreter is exiting and will not run this thread's Python again: the thread sleeps
// until the process ends.
[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void relock(PyThreadState* state) noexcept {
    if (finalizing()) park();
    // Finalisation may begin while this thread waits for the lock: Python then ends the
    // thread by unwinding its stack from inside the call. Nothing else can come out of it.
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        park();
    }
}
