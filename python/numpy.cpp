#include "numpy.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using Tavilon::Matrix;
using Tavilon::Vector;

namespace {

// The double at a byte offset from the array's first element; strides may be
// negative (reversed views) or zero (broadcasts).
inline double at_offset(const char* base, py::ssize_t offset) {
    double x;
    std::memcpy(&x, base + offset, sizeof x);
    return x;
}

}  // namespace

Matrix matrix_from_numpy(const DoubleArray& a) {
    if (a.ndim() != 2) throw std::invalid_argument("2d array expected");
    const auto rows = static_cast<std::size_t>(a.shape(0));
    const auto cols = static_cast<std::size_t>(a.shape(1));
    const py::ssize_t s0 = a.strides(0);
    const py::ssize_t s1 = a.strides(1);
    std::vector<double> data(rows * cols);
    if (rows != 0 && cols != 0) {
        const char* base = reinterpret_cast<const char*>(a.data());
        if (s1 == static_cast<py::ssize_t>(sizeof(double)) &&
            s0 == static_cast<py::ssize_t>(cols * sizeof(double))) {
            std::memcpy(data.data(), base, data.size() * sizeof(double));
        } else {
            for (std::size_t i = 0; i < rows; ++i)
                for (std::size_t j = 0; j < cols; ++j)
                    data[i * cols + j] = at_offset(
                        base, static_cast<py::ssize_t>(i) * s0 + static_cast<py::ssize_t>(j) * s1);
        }
    }
    return Matrix(rows, cols, std::move(data));
}

Vector vector_from_numpy(const DoubleArray& a) {
    if (a.ndim() != 1) throw std::invalid_argument("expected 1d array");
    const auto n = static_cast<std::size_t>(a.shape(0));
    const py::ssize_t s0 = a.strides(0);
    std::vector<double> data(n);
    if (n != 0) {
        const char* base = reinterpret_cast<const char*>(a.data());
        if (s0 == static_cast<py::ssize_t>(sizeof(double))) {
            std::memcpy(data.data(), base, n * sizeof(double));
        } else {
            for (std::size_t i = 0; i < n; ++i)
                data[i] = at_offset(base, static_cast<py::ssize_t>(i) * s0);
        }
    }
    return Vector(std::move(data));
}

DoubleArray copy_to_numpy(const double* data, std::size_t n) {
    // Built from a pointer with no base object, pybind11 hands back an owned copy.
    return DoubleArray(static_cast<py::ssize_t>(n), data);
}

DoubleArray to_numpy(const Vector& v) { return copy_to_numpy(v.data().data(), v.size()); }

DoubleArray to_numpy(const Matrix& m) {
    // NumPy keeps the byte extent of every non-empty dimension in a signed size, and a
    // matrix with no elements may be wider than that: refuse it here, before pybind11
    // computes strides that overflow.
    std::size_t bytes = sizeof(double);
    for (std::size_t extent : {m.rows(), m.cols()}) {
        if (extent != 0 && bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX) / extent) {
            throw std::length_error("Matrix(" + std::to_string(m.rows()) + "x" +
                                    std::to_string(m.cols()) + ") is too big for a NumPy array");
        }
        if (extent != 0) bytes *= extent;
    }
    DoubleArray out({static_cast<py::ssize_t>(m.rows()), static_cast<py::ssize_t>(m.cols())});
    if (!m.data().empty()) {
        std::memcpy(out.mutable_data(), m.data().data(), m.data().size() * sizeof(double));
    }
    return out;
}
