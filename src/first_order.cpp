#include "tavilon/first_order.hpp"

#include <cmath>
#include <utility>

namespace Tavilon::optim {

OptimResult gradient_descent(Objective f, Gradient grad, Vector x0, GDOption opts) {
    Vector x = std::move(x0);
    for (std::size_t i = 0; i < opts.max_iter; ++i) {
        const Vector g = grad(x);
        if (g.norm() < opts.tol) {
            const double fx = f(x);
            return {std::move(x), fx, i, true, "converged : |grad| < tol"};
        }
        // lr * g is its own Vector first; the subtraction's size check rejects a wrong g.
        x = x - opts.lr * g;
    }
    const double fx = f(x);
    return {std::move(x), fx, opts.max_iter, false, "max iterations reached"};
}

OptimResult adam(Objective f, Gradient grad, Vector x0, AdamOptim opts) {
    Vector x = std::move(x0);
    const std::size_t n = x.size();
    Vector m(n);
    Vector v(n);
    double* xs = x.data().data();
    double* ms = m.data().data();
    double* vs = v.data().data();
    // Counting from 0 and reporting k + 1 keeps the loop finite for any max_iter.
    for (std::size_t k = 0; k < opts.max_iter; ++k) {
        const std::size_t t = k + 1;
        const Vector g = grad(x);
        if (g.norm() < opts.tol) {
            const double fx = f(x);
            return {std::move(x), fx, t, true, "converged!"};
        }
        // g is read through the checked subscript: a short gradient is an IndexError,
        // a long one is accepted.
        for (std::size_t i = 0; i < n; ++i) {
            ms[i] = opts.beta1 * ms[i] + (1.0 - opts.beta1) * g[i];
            vs[i] = opts.beta2 * vs[i] + ((1.0 - opts.beta2) * g[i]) * g[i];
        }
        const double c1 = std::pow(opts.beta1, static_cast<double>(t));
        const double c2 = std::pow(opts.beta2, static_cast<double>(t));
        for (std::size_t i = 0; i < n; ++i) {
            xs[i] = xs[i] -
                    (opts.lr * (ms[i] / (1.0 - c1))) / (opts.eps + std::sqrt(vs[i] / (1.0 - c2)));
        }
    }
    const double fx = f(x);
    return {std::move(x), fx, opts.max_iter, false, "maximum iterations reached"};
}

}  // namespace Tavilon::optim
