// The bridge between the user's functions and the library: calling a Python callable with a
// float64 array, and reading what it returned into doubles. Every reader words its refusals
// on one template, "<who> must return <what was expected>; it returned <what came>", where who
// names the callable ("`fun`", "`jac`") as the user passed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "native.hpp"

// A shape as Python writes it: "(2,)", "(2, 3)", "()".
std::string shape_text(const py::array& a);

// The refusal of a result: "<who> must return <expected>; it returned <got>".
std::string result_message(const char* who, const std::string& expected, const std::string& got);

// A float from r: a Python float or int, a 0-d array or anything with __float__ that is not a
// sequence. TypeError for an array of other shape, a complex value or anything else.
double read_scalar(PyObject* r, const char* who);

// n floats into out from r: an exact list or tuple of real numbers, or anything NumPy reads
// as a 1-D array of length n. ValueError for another length or shape, TypeError for values
// that are not real numbers (complex ones included) or for None.
void read_vector(PyObject* r, double* out, std::size_t n, const char* who);

// n floats into out from the result of a function of state, such as a right-hand side: an
// exact list or tuple of real numbers (read item by item, ints and NumPy scalars accepted), a
// 1-D ndarray (float64 read in place at any stride, any other dtype converted), a
// _Tavilon.Vector, a bare number or 0-d array when n is 1, or anything numpy.asarray makes a
// 1-D float array of. A wrong length or shape is a ValueError that expects "a 1-D sequence of
// length n (<length_of>)"; values that are not real numbers are a TypeError. Nothing is
// allocated when r is a list, a tuple, a float64 array or a Vector.
void read_state(PyObject* r, double* out, std::size_t n, const char* who,
                const char* length_of);

// A float from what an event-like function returned: anything with __float__ (a Python or
// NumPy float, an int, a 0-d array). TypeError for complex values and anything else; errors
// the value raises itself pass through.
double read_float(PyObject* r, const char* who);

// How read_array refuses a result of the wrong shape, kept per caller: root's bridge has
// always raised TypeError for it, the fitters and minimize ValueError.
enum class ShapeFault { value_error, type_error };

// A float from r as the scalar loops read it: a Python float, or anything NumPy reads as
// numbers with exactly one element (a 0-d array, shape (1,), (1, 1), ...). Complex values
// are a TypeError; anything else is refused with the exception fault names, as
// "<who> must return <expected>; it returned <its type>".
double read_single(PyObject* r, const char* who, const char* expected, ShapeFault fault);

// rows x cols floats (row-major) into out from anything NumPy reads as numbers. With
// matrix, r must be 2-D of that shape, or, when flat_ok and one side is 1, flat of its size;
// otherwise r must be 1-D of length rows (0-d too when rows is 1, and any array of rows
// elements of at most one dimension when flat_ok). TypeError for what NumPy cannot read and
// for complex values.
void read_array(PyObject* r, double* out, std::size_t rows, std::size_t cols, bool matrix,
                bool flat_ok, ShapeFault fault, const char* who);

// fn(x, *args) through the vectorcall protocol, x a float64 array of n values (refilled when
// nobody kept the last one: see ArgumentArray).
class PyCall {
  public:
    PyCall(py::object fn, const py::tuple& args, std::size_t n);

    py::object operator()(const double* x);
    std::size_t n() const { return n_; }

  private:
    py::object fn_;
    std::size_t n_;
    std::vector<py::object> held_;
    std::vector<PyObject*> argv_;
    ArgumentArray x_arg_;
};
