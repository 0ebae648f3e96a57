#include "tavilon/ode/rk23.hpp"

#include <algorithm>
#include <cmath>


namespace Tavilon::ode {

void Rk23Stepper::set_derivative(const double* f0) {
    std::copy(f0, f0 + n_, at(0));
    have_f0_ = true;
}

void Rk23Stepper::accepted() { std::copy(at(1), at(1) + n_, at(0)); }

double Rk23Stepper::error_norm(const double* y, const double* atol, const double* rtol,
                               std::size_t tol_stride) const {
    return rms_error_norm(n_, at(7), y, ynew(), atol, rtol, tol_stride);
}

namespace {

// Hermite's cubic through both ends and both derivatives, as weights of the four stages:
// row s holds the coefficients of x, x^2, x^3 for stage s + 1.
constexpr double P[4][3] = {{1.0, -4.0 / 3.0, 5.0 / 9.0},
                            {0.0, 1.0, -2.0 / 3.0},
                            {0.0, 4.0 / 3.0, -8.0 / 9.0},
                            {0.0, -1.0, 1.0}};

}  // namespace

void Rk23Stepper::dense_coefficients(double* q) const {
    const std::size_t n = n_;
    for (int j = 0; j < 3; ++j) {
        double* qj = q + static_cast<std::size_t>(j) * n;
        for (std::size_t i = 0; i < n; ++i) qj[i] = 0.0;
        for (int s = 0; s < 4; ++s) {
            const double p = P[s][j];
            if (p == 0.0) continue;
            const double* ks = k(s + 1);
            for (std::size_t i = 0; i < n; ++i) qj[i] = qj[i] + ks[i] * p;
        }
    }
}

StiffnessSums Rk23Stepper::stiffness() const {
    return stiffness_sums(n_, k(4), k(3), ynew(), at(8));
}

}  // namespace Tavilon::ode
