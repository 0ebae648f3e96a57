#include "tavilon/newton.hpp"

#include <utility>

#include "tavilon/matrix.hpp"
#include "tavilon/solve.hpp"

namespace Tavilon::optim {

OptimResult newton(Objective f, Vector x0, NewtonOptim opts) {
    const double h = opts.h;
    Vector x = std::move(x0);
    const std::size_t n = x.size();
    for (std::size_t k = 0; k < opts.max_iter; ++k) {
        const Vector g = numerical_grad(f, x, h);
        if (g.norm() < opts.tol) {
            const double fx = f(x);
            // Where x + h or x - h rounds back to x, the differences in that coordinate are
            // zero whatever f does: a small gradient there says nothing about convergence.
            for (std::size_t i = 0; i < n; ++i) {
                const double xi = x.data()[i];
                if (xi + h == xi || xi - h == xi) {
                    return {std::move(x), fx, k, false,
                            "step h lost to rounding: x + h == x in some coordinate"};
                }
            }
            return {std::move(x), fx, k, true, "converged : ||grad|| < tolerance"};
        }

        // One scratch point for every evaluation: the moved elements are put back after
        // each call (f only reads its argument during the call).
        Vector p = x;
        double* ps = p.data().data();
        const double* xs = x.data().data();
        auto f_at = [&](std::size_t i, double di) {
            ps[i] = xs[i] + di;
            const double v = f(p);
            ps[i] = xs[i];
            return v;
        };
        auto f_at2 = [&](std::size_t i, double di, std::size_t j, double dj) {
            ps[i] = xs[i] + di;
            ps[j] = xs[j] + dj;
            const double v = f(p);
            ps[i] = xs[i];
            ps[j] = xs[j];
            return v;
        };

        // Built from scratch every iteration; only the upper triangle is evaluated.
        Matrix H(n, n, 0.0);
        const double f0 = f(x);
        const double hh = h * h;
        const double h4h = (h * 4.0) * h;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i; j < n; ++j) {
                if (j == i) {
                    const double fp = f_at(i, h);
                    const double fm = f_at(i, -h);
                    H(i, i) = ((fp + (-2.0) * f0) + fm) / hh;
                } else {
                    const double fpp = f_at2(i, h, j, h);
                    const double fpm = f_at2(i, h, j, -h);
                    const double fmp = f_at2(i, -h, j, h);
                    const double fmm = f_at2(i, -h, j, -h);
                    const double hij = (((fpp - fpm) - fmp) + fmm) / h4h;
                    H(i, j) = hij;
                    H(j, i) = hij;
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) H(i, i) = opts.lambda_ + H(i, i);

        // f is never called in here, so whatever is caught comes from the solve:
        // a singular estimate ends the run instead of reaching the caller.
        bool singular = false;
        try {
            const Vector d = linalg::solve(H, -g);
            x = x + d;
        } catch (...) {
            singular = true;
        }
        if (singular) {
            const double fx = f(x);
            return {std::move(x), fx, k, false, "Hessian is singular"};
        }
    }
    const double fx = f(x);
    return {std::move(x), fx, opts.max_iter, false, "max iterations reached"};
}

}  // namespace Tavilon::optim
