// The one reader of what the user's functions return, and the call that feeds them.
#include "callbacks.hpp"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "tavilon/vector.hpp"

std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(a.shape(i));
    }
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

std::string result_message(const char* who, const std::string& expected, const std::string& got) {
    return std::string(who) + " must return " + expected + "; it returned " + got;
}

namespace {

double float_of(PyObject* r) {
    PyObject* f = PyNumber_Float(r);
    if (f == nullptr) throw py::error_already_set();
    const double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

bool has_float(PyObject* o) {
    return Py_TYPE(o)->tp_as_number != nullptr && Py_TYPE(o)->tp_as_number->nb_float != nullptr;
}

// o's value through its __float__ (or __index__), complex values refused. A TypeError of
// the conversion (o has no float value) becomes a TypeError with refusal()'s message; the
// errors o's own methods raise propagate. The message is built only on the way out.
template <class Refusal>
double float_value(PyObject* o, const char* who, Refusal refusal) {
    if (!PyFloat_Check(o) && !PyComplex_CheckExact(o) && is_complex(o))
        throw py::type_error(complex_result(who, o));
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(refusal());
    }
    return v;
}

}  // namespace

double read_scalar(PyObject* r, const char* who) {
    if (PyFloat_Check(r)) return PyFloat_AS_DOUBLE(r);
    if (PyLong_Check(r)) {
        const double v = PyLong_AsDouble(r);
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    if (!PyComplex_CheckExact(r) && is_complex(r)) throw py::type_error(complex_result(who, r));
    if (py::isinstance<py::array>(r)) {
        auto a = py::reinterpret_borrow<py::array>(r);
        if (a.ndim() != 0)
            throw py::type_error(
                result_message(who, "a scalar", "an array of shape " + shape_text(a)));
        return float_of(r);
    }
    if (has_float(r) && !PySequence_Check(r)) return float_of(r);
    throw py::type_error(result_message(who, "a real number", type_name(r)));
}

void read_vector(PyObject* r, double* out, std::size_t n, const char* who) {
    const std::string expected = "a 1-D array of length " + std::to_string(n);
    const std::string numbers = "a 1-D array of " + std::to_string(n) + " real numbers";
    if (PyList_CheckExact(r) || PyTuple_CheckExact(r)) {
        read_items(
            r, out, n,
            [&](PyObject* item, std::size_t i) {
                if (!PyFloat_Check(item) && !PyComplex_CheckExact(item) && is_complex(item))
                    throw py::type_error(complex_result(who, item));
                if (!PyFloat_Check(item) && !PyLong_Check(item) && !has_float(item))
                    throw py::type_error(std::string(who) +
                                         " must return real numbers; element " +
                                         std::to_string(i) + " is " + type_name(item));
                const double v = PyFloat_AsDouble(item);
                if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                return v;
            },
            [&](std::size_t len) {
                throw py::value_error(result_message(
                    who, expected,
                    std::string("a ") + type_name(r) + " of length " + std::to_string(len)));
            });
        return;
    }
    if (py::isinstance<py::array>(r)) {
        auto a = py::reinterpret_borrow<py::array>(r);
        if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
            throw py::value_error(
                result_message(who, expected, "an array of shape " + shape_text(a)));
        if (py::isinstance<py::array_t<double>>(r) && (a.flags() & py::array::c_style)) {
            if (n > 0) std::memcpy(out, a.data(), n * sizeof(double));
            return;
        }
    }
    if (r == Py_None) throw py::type_error(result_message(who, numbers, "NoneType"));
    // Anything else NumPy can read as numbers: converted once, then checked.
    if (is_complex(r)) throw py::type_error(complex_result(who, r));
    const auto a = as_float_array(r);
    if (!a) throw py::type_error(result_message(who, numbers, type_name(r)));
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
        throw py::value_error(result_message(
            who, expected, std::string("a ") + type_name(r) + " of shape " + shape_text(a)));
    if (n > 0) std::memcpy(out, a.data(), n * sizeof(double));
}

void read_state(PyObject* r, double* out, std::size_t n, const char* who,
                const char* length_of) {
    // The messages are built only on the way out, so a good result costs no allocation.
    auto expected = [&] {
        return "a 1-D sequence of length " + std::to_string(n) + " (" + length_of + ")";
    };
    auto wrong_length = [&](const std::string& what, std::size_t m) {
        throw py::value_error(
            result_message(who, expected(), what + " of length " + std::to_string(m)));
    };
    if (PyList_CheckExact(r) || PyTuple_CheckExact(r)) {
        const char* kind = PyList_CheckExact(r) ? "list" : "tuple";
        read_items(
            r, out, n,
            [&](PyObject* item, std::size_t i) {
                return float_value(item, who, [&] {
                    return std::string(who) + " must return a sequence of floats; item " +
                           std::to_string(i) + " of the " + kind + " it returned is " +
                           type_name(item);
                });
            },
            [&](std::size_t m) { wrong_length(std::string("a ") + kind, m); });
        return;
    }
    // A one-state function may return its value as a bare number.
    if (n == 1 && PyFloat_CheckExact(r)) {
        out[0] = PyFloat_AS_DOUBLE(r);
        return;
    }
    auto& api = py::detail::npy_api::get();
    if (api.PyArray_Check_(r)) {
        auto* a = py::detail::array_proxy(r);
        if (a->nd != 1 && !(a->nd == 0 && n == 1))
            throw py::value_error(result_message(
                who, expected(),
                "an array of shape " + shape_text(py::reinterpret_borrow<py::array>(r))));
        const std::size_t m = a->nd == 0 ? 1 : static_cast<std::size_t>(a->dimensions[0]);
        if (m != n) wrong_length("an array", m);
        auto* d = py::detail::array_descriptor_proxy(a->descr);
        if (a->nd == 1 && d->type_num == py::detail::npy_api::NPY_DOUBLE_ && d->byteorder != '>') {
            const char* p = a->data;
            const Py_intptr_t stride = a->strides[0];
            for (std::size_t i = 0; i < n; ++i)
                std::memcpy(out + i, p + static_cast<Py_intptr_t>(i) * stride, sizeof(double));
            return;
        }
        if (is_complex(r)) throw py::type_error(complex_result(who, r));
    } else if (const auto* ti = py::detail::get_type_info(typeid(Tavilon::Vector))) {
        if (PyObject_TypeCheck(r, ti->type)) {
            const auto& v = py::handle(r).cast<const Tavilon::Vector&>();
            if (v.size() != n) wrong_length("a Vector", v.size());
            std::copy(v.data().begin(), v.data().end(), out);
            return;
        }
    }
    // Anything else as numpy.asarray(r, float64) reads it.
    if (is_complex(r)) throw py::type_error(complex_result(who, r));
    const auto a = as_float_array(r);
    if (a && a.ndim() == 0 && n == 1) {
        out[0] = *a.data();
        return;
    }
    if (!a || a.ndim() != 1)
        throw py::type_error(result_message(who,
                                            "a 1-D sequence of " + std::to_string(n) +
                                                " floats (list, tuple, ndarray or Vector)",
                                            type_name(r)));
    const std::size_t m = static_cast<std::size_t>(a.shape(0));
    if (m != n) wrong_length(std::string("a ") + type_name(r), m);
    if (n > 0) std::memcpy(out, a.data(), n * sizeof(double));
}

double read_float(PyObject* r, const char* who) {
    if (PyFloat_CheckExact(r)) return PyFloat_AS_DOUBLE(r);
    return float_value(r, who, [&] { return result_message(who, "a float", type_name(r)); });
}

double read_single(PyObject* r, const char* who, const char* expected, ShapeFault fault) {
    if (PyFloat_Check(r)) return PyFloat_AS_DOUBLE(r);
    if (is_complex(r)) throw py::type_error(complex_result(who, r));
    const auto a = as_float_array(r);
    if (!a || a.size() != 1) {
        const std::string message = result_message(who, expected, type_name(r));
        if (fault == ShapeFault::type_error) throw py::type_error(message);
        throw py::value_error(message);
    }
    return *a.data();
}

void read_array(PyObject* r, double* out, std::size_t rows, std::size_t cols, bool matrix,
                bool flat_ok, ShapeFault fault, const char* who) {
    const std::string expected =
        matrix ? "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")"
               : "(" + std::to_string(rows) + ",)";
    if (is_complex(r)) throw py::type_error(complex_result(who, r));
    const auto a = as_float_array(r);
    if (!a)
        throw py::type_error(
            result_message(who, "an array of real numbers of shape " + expected, type_name(r)));
    const auto size = static_cast<std::size_t>(a.size());
    bool ok;
    if (matrix)
        ok = (a.ndim() == 2 && static_cast<std::size_t>(a.shape(0)) == rows &&
              static_cast<std::size_t>(a.shape(1)) == cols) ||
             (flat_ok && a.ndim() <= 1 && size == rows * cols && (rows == 1 || cols == 1));
    else
        ok = (a.ndim() == 1 && static_cast<std::size_t>(a.shape(0)) == rows) ||
             (a.ndim() == 0 && rows == 1);
    if (!ok) {
        const std::string message = result_message(who, "an array of shape " + expected,
                                                   "one of shape " + shape_text(a));
        if (fault == ShapeFault::type_error) throw py::type_error(message);
        throw py::value_error(message);
    }
    if (rows * cols > 0) std::memcpy(out, a.data(), rows * cols * sizeof(double));
}

PyCall::PyCall(py::object fn, const py::tuple& args, std::size_t n)
    : fn_(std::move(fn)), n_(n), x_arg_(n) {
    argv_.assign(1 + args.size(), nullptr);
    for (std::size_t i = 0; i < args.size(); ++i) {
        held_.push_back(args[i]);
        argv_[1 + i] = held_.back().ptr();
    }
}

py::object PyCall::operator()(const double* x) {
    py::object arr = x_arg_.fill(x);
    argv_[0] = arr.ptr();
    PyObject* r = PyObject_Vectorcall(fn_.ptr(), argv_.data(), argv_.size(), nullptr);
    if (r == nullptr) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(r);
    // The result may be the argument itself (or hold it): then it is not handed back free,
    // and the reference count tells the next fill so.
    x_arg_.give_back(std::move(arr));
    return result;
}
