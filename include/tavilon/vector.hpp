#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tavilon/matrix.hpp"

namespace Tavilon {

// Dense vector of doubles with value semantics; no orientation of its own.
class Vector {
  public:
    Vector() = default;
    // n elements, each equal to fill.
    explicit Vector(std::size_t n, double fill = 0.0);
    // Takes ownership of values (moved in, not copied element by element).
    explicit Vector(std::vector<double> values);

    std::size_t size() const { return data_.size(); }

    // Bounds-checked subscript. Throws std::out_of_range "vector index Nis out of range".
    double& operator[](std::size_t i);
    double operator[](std::size_t i) const;

    // Unchecked storage, for the library's own loops.
    std::vector<double>& data() { return data_; }
    const std::vector<double>& data() const { return data_; }

    // Element-wise; throw std::invalid_argument "vector size mismatch: N vs M".
    Vector operator+(const Vector& b) const;
    Vector operator-(const Vector& b) const;
    Vector operator*(double s) const;
    // Multiplies by 1.0 / s. Throws std::invalid_argument "division by zero" for s == 0.0.
    Vector operator/(double s) const;
    Vector operator-() const;

    // Sum of a[i] * b[i] from 0.0 in ascending i. Throws on a size mismatch.
    double dot(const Vector& b) const;
    double norm() const;
    // This vector times 1.0 / norm. Throws std::runtime_error
    // "Cannot normalize zero vector" when the norm is below 1e-18.
    Vector normalized() const;
    // Throws std::invalid_argument "3D cross product requires 3D vectors".
    Vector cross(const Vector& b) const;

    double sum() const;
    // Throw std::runtime_error "Cannot take mean/max/min of empty vector".
    double mean() const;
    double max() const;
    double min() const;

    // f applied once per element in ascending index; whatever f throws propagates.
    Vector apply(std::function<double(double)> f) const;

    Matrix as_column() const;
    Matrix as_row() const;
    std::string to_string() const;

    // Throws std::invalid_argument "vector size mismatch: N vs M" unless sizes agree.
    void check_same_size(const Vector& b) const;

  private:
    std::vector<double> data_;
};

// s * v, the same element products as v * s.
Vector operator*(double s, const Vector& v);

// A x, element i accumulated from 0.0 over ascending j.
// Throws std::invalid_argument "mat-vec shape argument mismatch".
Vector matvec(const Matrix& A, const Vector& x);

}  // namespace Tavilon
