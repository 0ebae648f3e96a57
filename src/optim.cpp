#include "tavilon/optim.hpp"

namespace Tavilon::optim {

Vector numerical_grad(Objective f, const Vector& x, double eps) {
    const std::size_t n = x.size();
    Vector g(n);
    const double d = eps + eps;
    for (std::size_t i = 0; i < n; ++i) {
        Vector xp = x;
        xp.data()[i] = x.data()[i] + eps;
        Vector xm = x;
        xm.data()[i] = x.data()[i] - eps;
        const double fp = f(xp);
        const double fm = f(xm);
        g.data()[i] = (fp - fm) / d;
    }
    return g;
}

}  // namespace Tavilon::optim
