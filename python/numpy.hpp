#pragma once

// Copies between NumPy arrays and the library's containers; nothing shares memory.
#include <cstddef>

#include "bindings.hpp"
#include "tavilon/matrix.hpp"
#include "tavilon/vector.hpp"

using DoubleArray = py::array_t<double, py::array::forcecast>;

// Throws std::invalid_argument "2d array expected" for any other dimension.
Tavilon::Matrix matrix_from_numpy(const DoubleArray& a);
// Throws std::invalid_argument "expected 1d array" for any other dimension.
Tavilon::Vector vector_from_numpy(const DoubleArray& a);

DoubleArray to_numpy(const Tavilon::Matrix& m);
DoubleArray to_numpy(const Tavilon::Vector& v);
// A new 1-D array holding a copy of n doubles.
DoubleArray copy_to_numpy(const double* data, std::size_t n);
