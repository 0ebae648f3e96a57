#pragma once

// The package's compiled helpers: one registration function per unit, called from
// module.cpp. Like the core's binding, this is the only code here that knows Python.
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_linalg(py::module_& m);
void register_decompositions(py::module_& m);
void register_ode(py::module_& m);
void register_minimize(py::module_& m);
void register_roots(py::module_& m);
void register_nelder_mead(py::module_& m);

// Takes the interpreter lock back for the thread state that PyEval_SaveThread returned. While
// the interpreter exits, Python ends a thread that asks for the lock by unwinding its stack,
// and an unwinding that meets a noexcept frame (a destructor) aborts the whole process: a
// daemon thread inside a released call would crash the exit. Such a thread is parked for
// good instead; the process is ending.
void relock(PyThreadState* state) noexcept;

// The lock released for a scope, as py::gil_scoped_release, with relock's safe return.
class Unlocked {
  public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() { relock(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // Runs f with the lock held for a moment, then releases it again, also when f throws.
    template <class F>
    void locked(F&& f) {
        relock(state_);
        try {
            f();
        } catch (...) {
            state_ = PyEval_SaveThread();
            throw;
        }
        state_ = PyEval_SaveThread();
    }

  private:
    PyThreadState* state_;
};
void register_least_squares(py::module_& m);

// The name of o's type, for messages.
inline std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// A new 1-D float64 array holding a copy of x[0..n), made through NumPy's C API directly
// (pybind11's array constructors cost more than the rest of a callback's call).
py::object new_float_array(const double* x, std::size_t n);

// What a callback returned, as a C-contiguous float64 array (NumPy's reading of it), or an
// empty handle when NumPy cannot read it as numbers (its TypeError or ValueError is
// cleared). Any other exception, the callback's own included, propagates.
py::array_t<double, py::array::c_style> as_float_array(PyObject* r);

// Whether r is complex as NumPy sees it: a Python or NumPy complex scalar, or an array of a
// complex type. Casting one to float would keep its real part with no more than a warning
// (an exact Python complex is refused by the float conversions themselves).
bool is_complex(PyObject* r);

// The message for a user function (who) that returned complex values.
std::string complex_result(const char* who, PyObject* r);

// Reads the n items of r, an exact list or tuple, into out. An exact float is read as it
// stands; any other item is held while convert(item, i) turns it into a double, because
// that may run Python code which changes a list: the length is then checked again
// (wrong_length(length now) must throw) and the items looked up afresh before the next one.
template <class Convert, class WrongLength>
void read_items(PyObject* r, double* out, std::size_t n, Convert convert,
                WrongLength wrong_length) {
    auto items_now = [&] {
        const auto now = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(r));
        if (now != n) wrong_length(now);
        return PySequence_Fast_ITEMS(r);
    };
    PyObject** items = items_now();
    for (std::size_t i = 0; i < n; ++i) {
        if (PyFloat_CheckExact(items[i])) {
            out[i] = PyFloat_AS_DOUBLE(items[i]);
            continue;
        }
        const py::object held = py::reinterpret_borrow<py::object>(items[i]);
        out[i] = convert(held.ptr(), i);
        if (i + 1 < n) items = items_now();
    }
}

// The array argument of a Python callback, called again and again with n values. An array
// that nobody else holds after a call (its reference count back to one, its shape, type,
// flags and buffer untouched) is indistinguishable from a new one, so it is refilled for
// the next call instead of being freed and allocated again.
class ArgumentArray {
  public:
    explicit ArgumentArray(std::size_t n) : n_(n) {}

    // An array holding x[0..n): the one given back after the last call when it may be
    // reused, else a new one.
    py::object fill(const double* x);
    // The array of the call just made, once the callback has returned.
    void give_back(py::object a) { spare_ = std::move(a); }

  private:
    bool reusable() const;

    std::size_t n_;
    py::object spare_;
    char* spare_data_ = nullptr;
};
