#include "tavilon/shared/dopri_stepper.hpp"

#include <cmath>

namespace Tavilon::ode {

double DopriStepper::error_norm(const double* y, const double* atol, const double* rtol,
                                std::size_t tol_stride) const {
    return rms_error_norm(n_, err(), y, ynew(), atol, rtol, tol_stride);
}

StiffnessSums DopriStepper::stiffness() const {
    // After an attempt the stage state buffer still holds stage 6's state.
    return stiffness_sums(n_, k(7), k(6), ynew(), buf_.data() + 9 * n_);
}

namespace {

// The quartic continuous extension of Dormand-Prince 5(4) (Shampine's free interpolant):
// row i holds the coefficients of x, x^2, x^3, x^4 for stage i; stage 2 has none.
constexpr double P[7][4] = {
    {1.0, -8048581381.0 / 2820520608.0, 8663915743.0 / 2820520608.0,
     -12715105075.0 / 11282082432.0},
    {0.0, 0.0, 0.0, 0.0},
    {0.0, 131558114200.0 / 32700410799.0, -68118460800.0 / 10900136933.0,
     87487479700.0 / 32700410799.0},
    {0.0, -1754552775.0 / 470086768.0, 14199869525.0 / 1410260304.0, -10690763975.0 / 1880347072.0},
    {0.0, 127303824393.0 / 49829197408.0, -318862633887.0 / 49829197408.0,
     701980252875.0 / 199316789632.0},
    {0.0, -282668133.0 / 205662961.0, 2019193451.0 / 616988883.0, -1453857185.0 / 822651844.0},
    {0.0, 40617522.0 / 29380423.0, -110615467.0 / 29380423.0, 69997945.0 / 29380423.0}};

}  // namespace

void dense_coefficients(const DopriStepper& st, double* q) {
    const std::size_t n = st.size();
    for (int j = 0; j < 4; ++j) {
        double* qj = q + static_cast<std::size_t>(j) * n;
        for (std::size_t i = 0; i < n; ++i) qj[i] = 0.0;
        // Stage 2 has only zero weights and is left out (so an infinite k2 adds no NaN).
        for (int s = 0; s < 7; ++s) {
            if (s == 1) continue;
            const double* k = st.k(s + 1);
            const double p = P[s][j];
            for (std::size_t i = 0; i < n; ++i) qj[i] = qj[i] + k[i] * p;
        }
    }
}

void dense_eval(std::size_t n, const double* y_old, const double* q, double x, double* out) {
    const double x2 = x * x;
    const double x3 = x2 * x;
    const double x4 = x3 * x;
    const double* q1 = q;
    const double* q2 = q + n;
    const double* q3 = q + 2 * n;
    const double* q4 = q + 3 * n;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = y_old[i] + q1[i] * x + q2[i] * x2 + q3[i] * x3 + q4[i] * x4;
}

void dense_eval(std::size_t n, int degree, const double* y_old, const double* q, double x,
                double* out) {
    if (degree == 4) {
        dense_eval(n, y_old, q, x, out);
        return;
    }
    double pw[8];
    pw[0] = x;
    for (int j = 1; j < degree; ++j) pw[j] = pw[j - 1] * x;
    for (std::size_t i = 0; i < n; ++i) {
        double v = y_old[i];
        for (int j = 0; j < degree; ++j) v = v + q[static_cast<std::size_t>(j) * n + i] * pw[j];
        out[i] = v;
    }
}

}  // namespace Tavilon::ode
