#include "tavilon/optim.hpp"

namespace Tavilon::optim {

Vector numerical_grad(Objective f, const Vector& x, double eps) {
    const std::size_t n = x.size();
    Vector g(n);
    const double d = eps + eps;
    // One scratch point for all 2n calls: each call sees x with element i shifted, and the
    // element is put back before the next i (f only reads its argument during the call).
    Vector p = x;
    double* ps = p.data().data();
    const double* xs = x.data().data();
    for (std::size_t i = 0; i < n; ++i) {
        ps[i] = xs[i] + eps;
        const double fp = f(p);
        ps[i] = xs[i] - eps;
        const double fm = f(p);
        ps[i] = xs[i];
        g.data()[i] = (fp - fm) / d;
    }
    return g;
}

}  // namespace Tavilon::optim
