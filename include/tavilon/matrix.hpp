#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Tavilon {

// Dense row-major matrix of doubles; element (i, j) lives at storage[i * cols + j].
// A plain value type: every operation returns a new matrix; only element
// assignment through operator() changes one in place.
class Matrix {
  public:
    // rows x cols matrix with every element equal to fill.
    // Every constructor and factory throws std::length_error when rows * cols does not
    // fit in size_t (before allocating), and std::bad_alloc when it cannot be allocated.
    Matrix(std::size_t rows, std::size_t cols, double fill = 0.0);

    // rows x cols matrix whose row-major storage is data.
    // Throws std::invalid_argument "data size mismatch expected : N got M".
    Matrix(std::size_t rows, std::size_t cols, std::vector<double> data);

    // rows x cols matrices of 0.0 / 1.0.
    static Matrix zeros(std::size_t rows, std::size_t cols);
    static Matrix ones(std::size_t rows, std::size_t cols);
    // n x n identity.
    static Matrix eye(std::size_t n);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::pair<std::size_t, std::size_t> shape() const { return {rows_, cols_}; }

    // Bounds-checked element access.
    // Throws std::out_of_range "Index (i,j) out of range for RxC".
    double& operator()(std::size_t i, std::size_t j);
    double operator()(std::size_t i, std::size_t j) const;

    // Unchecked row-major storage, for the library's own loops.
    std::vector<double>& data() { return data_; }
    const std::vector<double>& data() const { return data_; }

    // Copies of row i / column j. Throw std::out_of_range "row index out of range" /
    // "col index out of range".
    std::vector<double> row(std::size_t i) const;
    std::vector<double> col(std::size_t j) const;

    // Element-wise; throw std::invalid_argument "Shape mismatch: (r,c) vs (r,c)".
    Matrix operator+(const Matrix& b) const;
    Matrix operator-(const Matrix& b) const;
    Matrix operator*(double s) const;
    // Multiplies by the reciprocal 1.0 / s (no zero test: s = 0 gives inf and NaN).
    Matrix operator/(double s) const;
    Matrix operator-() const;

    // Matrix product, each element accumulated from 0.0 over ascending k.
    // Throws std::invalid_argument "matmul shape mismatch: (r,c) @ (r,c)".
    Matrix matmul(const Matrix& b) const;
    Matrix transpose() const;
    // f applied once per element in storage order; whatever f throws propagates.
    Matrix apply(std::function<double(double)> f) const;

    // Sums in storage order from 0.0; 0.0 for an empty matrix.
    double sum() const;
    double norm_frobenius() const;
    // First extreme wins, a NaN never replaces the best (but a leading NaN is returned).
    // Throw std::runtime_error "Cannot take max/min of empty matrix".
    double max() const;
    double min() const;

    // Text form, fixed notation with 4 decimals, each element %9.4f-aligned.
    std::string to_string() const;

  private:
    std::size_t rows_;
    std::size_t cols_;
    std::vector<double> data_;
};

// Throws std::invalid_argument "Shape mismatch: (r,c) vs (r,c)" unless shapes agree.
void check_same_shape(const Matrix& a, const Matrix& b);

// The product of the row-major m x k a and k x p b written into the m x p c: each c(i, j)
// accumulated from 0.0 over ascending k, each product rounded before it is added, as
// Matrix::matmul does. For callers that own their buffers; throws nothing.
void matmul_into(std::size_t m, std::size_t k, std::size_t p, const double* a, const double* b,
                 double* c);

}  // namespace Tavilon
