#include "tavilon/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "shared/kernels.hpp"

namespace Tavilon {

namespace {

// Element count of a rows x cols matrix, rejected before any allocation when it
// cannot be represented, so that storage always holds exactly rows * cols values.
std::size_t element_count(std::size_t rows, std::size_t cols) {
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols) {
        throw std::length_error("Matrix dimensions " + std::to_string(rows) + "x" +
                                std::to_string(cols) + " exceed the addressable element count");
    }
    return rows * cols;
}

std::string shape_text(const Matrix& m) {
    return "(" + std::to_string(m.rows()) + "," + std::to_string(m.cols()) + ")";
}

}  // namespace

Matrix::Matrix(std::size_t rows, std::size_t cols, double fill)
    : rows_(rows), cols_(cols), data_(element_count(rows, cols), fill) {}

Matrix::Matrix(std::size_t rows, std::size_t cols, std::vector<double> data)
    : rows_(rows), cols_(cols), data_(std::move(data)) {
    const std::size_t expected = element_count(rows, cols);
    if (expected != data_.size()) {
        throw std::invalid_argument("data size mismatch expected : " + std::to_string(expected) +
                                    " got " + std::to_string(data_.size()));
    }
}

Matrix Matrix::zeros(std::size_t rows, std::size_t cols) { return Matrix(rows, cols, 0.0); }

Matrix Matrix::ones(std::size_t rows, std::size_t cols) { return Matrix(rows, cols, 1.0); }

Matrix Matrix::eye(std::size_t n) {
    Matrix m(n, n, 0.0);
    for (std::size_t i = 0; i < n; ++i) m.data_[i * n + i] = 1.0;
    return m;
}

double& Matrix::operator()(std::size_t i, std::size_t j) {
    if (i >= rows_ || j >= cols_) {
        throw std::out_of_range("Index (" + std::to_string(i) + "," + std::to_string(j) +
                                ") out of range for " + std::to_string(rows_) + "x" +
                                std::to_string(cols_));
    }
    return data_[i * cols_ + j];
}

double Matrix::operator()(std::size_t i, std::size_t j) const {
    return const_cast<Matrix&>(*this)(i, j);
}

std::vector<double> Matrix::row(std::size_t i) const {
    if (i >= rows_) throw std::out_of_range("row index out of range");
    auto first = data_.begin() + static_cast<std::ptrdiff_t>(i * cols_);
    return std::vector<double>(first, first + static_cast<std::ptrdiff_t>(cols_));
}

std::vector<double> Matrix::col(std::size_t j) const {
    if (j >= cols_) throw std::out_of_range("col index out of range");
    std::vector<double> out(rows_);
    for (std::size_t i = 0; i < rows_; ++i) out[i] = data_[i * cols_ + j];
    return out;
}

void check_same_shape(const Matrix& a, const Matrix& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) {
        throw std::invalid_argument("Shape mismatch: " + shape_text(a) + " vs " + shape_text(b));
    }
}

Matrix Matrix::operator+(const Matrix& b) const {
    check_same_shape(*this, b);
    const double* x = data_.data();
    const double* y = b.data_.data();
    return Matrix(rows_, cols_,
                  kernels::generate(data_.size(), [x, y](std::size_t k) { return x[k] + y[k]; }));
}

Matrix Matrix::operator-(const Matrix& b) const {
    check_same_shape(*this, b);
    const double* x = data_.data();
    const double* y = b.data_.data();
    return Matrix(rows_, cols_,
                  kernels::generate(data_.size(), [x, y](std::size_t k) { return x[k] - y[k]; }));
}

Matrix Matrix::operator*(double s) const {
    const double* x = data_.data();
    return Matrix(rows_, cols_,
                  kernels::generate(data_.size(), [x, s](std::size_t k) { return x[k] * s; }));
}

Matrix Matrix::operator/(double s) const {
    // Multiplying by the reciprocal is the documented rounding (49/49 -> 0.9999999999999999).
    return *this * (1.0 / s);
}

Matrix Matrix::operator-() const {
    const double* x = data_.data();
    return Matrix(rows_, cols_,
                  kernels::generate(data_.size(), [x](std::size_t k) { return -x[k]; }));
}

Matrix Matrix::matmul(const Matrix& b) const {
    if (cols_ != b.rows_) {
        throw std::invalid_argument("matmul shape mismatch: " + shape_text(*this) + " @ " +
                                    shape_text(b));
    }
    Matrix r(rows_, b.cols_);
    // Blocked, but every R(i, j) is still accumulated from 0.0 over ascending k, one
    // rounded product per term, exactly as the plain i-k-j loop does.
    kernels::gemm_add(rows_, cols_, b.cols_, data_.data(), cols_, b.data_.data(), b.cols_,
                      r.data_.data(), b.cols_);
    return r;
}

void matmul_into(std::size_t m, std::size_t k, std::size_t p, const double* a, const double* b,
                 double* c) {
    std::fill(c, c + m * p, 0.0);
    kernels::gemm_add(m, k, p, a, k, b, p, c, p);
}

Matrix Matrix::transpose() const {
    Matrix r(cols_, rows_);
    for (std::size_t i = 0; i < rows_; ++i)
        for (std::size_t j = 0; j < cols_; ++j) r.data_[j * rows_ + i] = data_[i * cols_ + j];
    return r;
}

Matrix Matrix::apply(std::function<double(double)> f) const {
    Matrix r(rows_, cols_);
    // Read each element when it is handed to f: f may run code that changes this matrix.
    for (std::size_t k = 0; k < r.data_.size(); ++k) r.data_[k] = f(data_[k]);
    return r;
}

double Matrix::sum() const {
    double s = 0.0;
    for (double x : data_) s = s + x;
    return s;
}

double Matrix::norm_frobenius() const {
    double q = 0.0;
    for (double x : data_) q = q + x * x;
    return std::sqrt(q);
}

double Matrix::max() const {
    if (data_.empty()) throw std::runtime_error("Cannot take max of empty matrix");
    double best = data_[0];
    for (std::size_t k = 1; k < data_.size(); ++k)
        if (best < data_[k]) best = data_[k];
    return best;
}

double Matrix::min() const {
    if (data_.empty()) throw std::runtime_error("Cannot take min of empty matrix");
    double best = data_[0];
    for (std::size_t k = 1; k < data_.size(); ++k)
        if (data_[k] < best) best = data_[k];
    return best;
}

std::string Matrix::to_string() const {
    std::ostringstream os;
    os << std::fixed << std::setprecision(4);
    os << "Matrix(" << rows_ << "x" << cols_ << "):\n";
    for (std::size_t i = 0; i < rows_; ++i) {
        os << "  [";
        for (std::size_t j = 0; j < cols_; ++j) {
            if (j > 0) os << ", ";
            os << std::setw(9) << data_[i * cols_ + j];
        }
        os << "]\n";
    }
    return os.str();
}

}  // namespace Tavilon
