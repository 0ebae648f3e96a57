#include "tavilon/shared/step_control.hpp"

#include <algorithm>
#include <cmath>

namespace Tavilon::ode {

double rms_error_norm(std::size_t n, const double* e, const double* y, const double* b,
                      const double* atol, const double* rtol, std::size_t tol_stride) {
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double sc = atol[i * tol_stride] +
                          rtol[i * tol_stride] * std::max(std::fabs(y[i]), std::fabs(b[i]));
        const double q = e[i] / sc;
        sum += q * q;
    }
    return std::sqrt(sum / static_cast<double>(n));
}

StiffnessSums stiffness_sums(std::size_t n, const double* ka, const double* kb, const double* ya,
                             const double* yb) {
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dk = ka[i] - kb[i];
        const double dy = ya[i] - yb[i];
        num += dk * dk;
        den += dy * dy;
    }
    return {num, den};
}

}  // namespace Tavilon::ode
