#include "tavilon/ode/bdf.hpp"

namespace Tavilon::ode::bdf {

const double kappa[6] = {0.0, -0.1850, -1.0 / 9.0, -0.0823, -0.0415, 0.0};
// gamma_k = 1 + 1/2 + ... + 1/k, summed left to right.
const double gamma[6] = {0.0, 1.0, 1.0 + 1.0 / 2.0, 1.0 + 1.0 / 2.0 + 1.0 / 3.0,
                         1.0 + 1.0 / 2.0 + 1.0 / 3.0 + 1.0 / 4.0,
                         1.0 + 1.0 / 2.0 + 1.0 / 3.0 + 1.0 / 4.0 + 1.0 / 5.0};
const double alpha[6] = {(1.0 - kappa[0]) * gamma[0], (1.0 - kappa[1]) * gamma[1],
                         (1.0 - kappa[2]) * gamma[2], (1.0 - kappa[3]) * gamma[3],
                         (1.0 - kappa[4]) * gamma[4], (1.0 - kappa[5]) * gamma[5]};
const double error_const[6] = {
    kappa[0] * gamma[0] + 1.0 / 1.0, kappa[1] * gamma[1] + 1.0 / 2.0,
    kappa[2] * gamma[2] + 1.0 / 3.0, kappa[3] * gamma[3] + 1.0 / 4.0,
    kappa[4] * gamma[4] + 1.0 / 5.0, kappa[5] * gamma[5] + 1.0 / 6.0};

namespace {

// R(factor): row 0 all ones; R[i][j] = R[i-1][j] * (i - 1 - factor * j) / i for i, j >= 1,
// R[i][0] = 0 for i >= 1. (order + 1)^2 values at r.
void rescaling_matrix(std::size_t order, double factor, double* r) {
    const std::size_t m = order + 1;
    for (std::size_t j = 0; j < m; ++j) r[j] = 1.0;
    for (std::size_t i = 1; i < m; ++i) {
        r[i * m] = 0.0;
        for (std::size_t j = 1; j < m; ++j) {
            const double di = static_cast<double>(i);
            const double v = (di - 1.0 - factor * static_cast<double>(j)) / di;
            r[i * m + j] = r[(i - 1) * m + j] * v;
        }
    }
}

}  // namespace

void change_differences(std::size_t n, double* D, std::size_t order, double factor) {
    const std::size_t m = order + 1;
    double R[36], U[36], RU[36], out[6];
    rescaling_matrix(order, factor, R);
    rescaling_matrix(order, 1.0, U);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            double acc = 0.0;
            for (std::size_t k = 0; k < m; ++k) acc += R[i * m + k] * U[k * m + j];
            RU[i * m + j] = acc;
        }
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t i = 0; i < m; ++i) {
            double acc = 0.0;
            for (std::size_t j = 0; j < m; ++j) acc += RU[j * m + i] * D[j * n + c];
            out[i] = acc;
        }
        for (std::size_t i = 0; i < m; ++i) D[i * n + c] = out[i];
    }
}

void dense_coefficients(std::size_t n, const double* D, std::size_t order, double* q) {
    // P_j(x) = prod_{m < j} (x + m - 1) / (m + 1), the Newton basis on the points
    // x = 1, 0, -1, ... of the last step; P[j][d] is the coefficient of x^d.
    double P[6][6] = {};
    P[0][0] = 1.0;
    for (std::size_t j = 1; j <= order; ++j) {
        const double a = 1.0 / static_cast<double>(j);
        const double b = (static_cast<double>(j) - 2.0) / static_cast<double>(j);
        for (std::size_t d = 0; d <= j; ++d) {
            const double from_x = d > 0 ? P[j - 1][d - 1] * a : 0.0;
            const double from_b = d < j ? P[j - 1][d] * b : 0.0;
            P[j][d] = from_x + from_b;
        }
    }
    for (std::size_t d = 1; d <= max_order; ++d)
        for (std::size_t i = 0; i < n; ++i) {
            double acc = 0.0;
            for (std::size_t j = d; j <= order; ++j) acc += D[j * n + i] * P[j][d];
            q[(d - 1) * n + i] = acc;
        }
}

}  // namespace Tavilon::ode::bdf
