#include "tavilon/bfgs.hpp"

#include <cmath>
#include <utility>

#include "tavilon/matrix.hpp"

namespace Tavilon::optim {

namespace {

// Line-search and update constants; fixed, not options.
constexpr double first_alpha = 0.1;
constexpr double shrink = 0.5;
constexpr double armijo = 1e-4;
constexpr int max_trials = 50;
constexpr double slope_eps = 1e-7;
constexpr double curvature_min = 1e-15;

// a b^T, element [j][c] = a[j] * b[c].
Matrix outer(const Vector& a, const Vector& b) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    Matrix r(n, m);
    double* out = r.data().data();
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t c = 0; c < m; ++c) out[j * m + c] = a.data()[j] * b.data()[c];
    return r;
}

}  // namespace

OptimResult bfgs(Objective f, Gradient grad, Vector x0, BFGSOptions opts) {
    const std::size_t n = x0.size();
    Matrix H = Matrix::eye(n);
    Vector x = std::move(x0);
    Vector g = grad(x);
    for (std::size_t k = 0; k < opts.max_iter; ++k) {
        if (g.norm() < opts.tol) {
            const double fx = f(x);
            return {std::move(x), fx, k, true, "converged"};
        }

        const Vector p = matvec(H, -g);
        // The slope comes from the objective itself, not from the caller's gradient.
        const double slope = numerical_grad(f, x, slope_eps).dot(p);
        const double f0 = f(x);

        double alpha = first_alpha;
        for (int t = 0;;) {
            const double ft = f(x + alpha * p);
            if (ft <= f0 + (alpha * armijo) * slope) break;
            alpha = alpha * shrink;
            // A search that runs out still steps with its last, tiny alpha.
            if (++t == max_trials) break;
        }

        const Vector s = alpha * p;
        Vector x_new = x + s;
        Vector g_new = grad(x_new);
        const Vector y = g_new - g;
        const double sy = s.dot(y);
        // Either sign of s . y is accepted: only a near-zero curvature skips the update.
        if (std::fabs(sy) > curvature_min) {
            const double rho = 1.0 / sy;
            const Matrix I = Matrix::eye(n);
            const Matrix L = I - outer(s, y) * rho;
            const Matrix R = I - outer(y, s) * rho;
            H = L.matmul(H).matmul(R) + outer(s, s) * rho;
        }

        x = std::move(x_new);
        g = std::move(g_new);
    }
    const double fx = f(x);
    return {std::move(x), fx, opts.max_iter, false, "max iterations reached"};
}

}  // namespace Tavilon::optim
