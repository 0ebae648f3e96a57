#include "tavilon/optim/nelder_mead.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace Tavilon::optim {

namespace {

// The limit on calls was reached: the iteration in progress ends.
struct OutOfCalls {};

double nan_min(double a, double b) {
    if (std::isnan(a)) return a;
    if (std::isnan(b)) return b;
    return b < a ? b : a;
}

}  // namespace

NelderMeadResult minimize_nelder_mead(FunctionRef<double(const double* x)> f,
                                      FunctionRef<bool(const SimplexIterate&)> callback,
                                      std::vector<double> x0, const NelderMeadOptions& o) {
    const bool bounded = !o.lower.empty();
    if (bounded) {
        if (o.lower.size() != x0.size() || o.upper.size() != x0.size())
            throw std::invalid_argument("bounds must have one (lo, hi) pair per variable");
        for (std::size_t i = 0; i < x0.size(); ++i)
            if (o.lower[i] > o.upper[i])
                throw std::invalid_argument(
                    "Nelder Mead - one of the lower bounds is greater than an upper bound.");
    }
    auto clip = [&](double* x, std::size_t n) {
        if (!bounded) return;
        for (std::size_t i = 0; i < n; ++i) x[i] = std::min(std::max(x[i], o.lower[i]), o.upper[i]);
    };
    clip(x0.data(), x0.size());

    std::size_t n = x0.size();
    std::vector<double> sim;
    if (o.initial_simplex.empty()) {
        constexpr double nonzdelt = 0.05, zdelt = 0.00025;
        sim.resize((n + 1) * n);
        std::copy(x0.begin(), x0.end(), sim.begin());
        for (std::size_t k = 0; k < n; ++k) {
            double* y = sim.data() + (k + 1) * n;
            std::copy(x0.begin(), x0.end(), y);
            y[k] = y[k] != 0 ? (1 + nonzdelt) * y[k] : zdelt;
        }
    } else {
        if (o.initial_simplex.size() != (n + 1) * n)
            throw std::invalid_argument("`initial_simplex` should be an array of shape (N+1,N)");
        sim = o.initial_simplex;
    }
    if (bounded) {
        // A vertex past an upper bound is reflected back inside, as SciPy does.
        for (std::size_t k = 0; k <= n; ++k)
            for (std::size_t i = 0; i < n; ++i) {
                double& v = sim[k * n + i];
                if (v > o.upper[i]) v = 2 * o.upper[i] - v;
                v = std::min(std::max(v, o.lower[i]), o.upper[i]);
            }
    }

    double rho = 1, chi = 2, psi = 0.5, sigma = 0.5;
    if (o.adaptive) {
        const double dim = static_cast<double>(n);
        chi = 1 + 2 / dim;
        psi = 0.75 - 1 / (2 * dim);
        sigma = 1 - 1 / dim;
    }

    std::size_t fcalls = 0;
    auto call = [&](const double* x) {
        if (fcalls >= o.maxfev) throw OutOfCalls{};
        ++fcalls;
        return f(x);
    };
    std::vector<double> fsim(n + 1, INFINITY);
    std::vector<std::size_t> order(n + 1);
    std::vector<double> scratch((n + 1) * n), fscratch(n + 1);
    auto sort_simplex = [&] {
        std::iota(order.begin(), order.end(), std::size_t{0});
        // NaN sorts last, as NumPy's argsort puts it.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const double fa = fsim[a], fb = fsim[b];
            if (std::isnan(fb)) return !std::isnan(fa);
            return fa < fb;
        });
        for (std::size_t k = 0; k <= n; ++k) {
            std::copy_n(sim.data() + order[k] * n, n, scratch.data() + k * n);
            fscratch[k] = fsim[order[k]];
        }
        sim.swap(scratch);
        fsim.swap(fscratch);
    };
    try {
        for (std::size_t k = 0; k <= n; ++k) fsim[k] = call(sim.data() + k * n);
    } catch (const OutOfCalls&) {
    }
    sort_simplex();

    std::vector<double> xbar(n), xr(n), xe(n), xc(n);
    std::size_t iterations = 1;
    int status = 0;
    bool stopped = false;
    auto row = [&](std::size_t k) { return sim.data() + k * n; };
    while (fcalls < o.maxfev && iterations < o.maxiter) {
        try {
            double xspread = 0.0, fspread = 0.0;
            bool nan_seen = false;
            for (std::size_t k = 1; k <= n; ++k) {
                for (std::size_t i = 0; i < n; ++i) {
                    const double d = std::fabs(row(k)[i] - row(0)[i]);
                    nan_seen |= std::isnan(d);
                    xspread = std::max(xspread, d);
                }
                const double d = std::fabs(fsim[0] - fsim[k]);
                nan_seen |= std::isnan(d);
                fspread = std::max(fspread, d);
            }
            if (!nan_seen && xspread <= o.xatol && fspread <= o.fatol) break;
            for (std::size_t i = 0; i < n; ++i) {
                double s = row(0)[i];
                for (std::size_t k = 1; k < n; ++k) s += row(k)[i];
                xbar[i] = s / static_cast<double>(n);
            }
            const double* worst = row(n);
            for (std::size_t i = 0; i < n; ++i) xr[i] = (1 + rho) * xbar[i] - rho * worst[i];
            clip(xr.data(), n);
            const double fxr = call(xr.data());
            bool doshrink = false;
            if (fxr < fsim[0]) {
                for (std::size_t i = 0; i < n; ++i)
                    xe[i] = (1 + rho * chi) * xbar[i] - rho * chi * worst[i];
                clip(xe.data(), n);
                const double fxe = call(xe.data());
                if (fxe < fxr) {
                    std::copy(xe.begin(), xe.end(), row(n));
                    fsim[n] = fxe;
                } else {
                    std::copy(xr.begin(), xr.end(), row(n));
                    fsim[n] = fxr;
                }
            } else if (fxr < fsim[n - 1]) {
                std::copy(xr.begin(), xr.end(), row(n));
                fsim[n] = fxr;
            } else if (fxr < fsim[n]) {
                for (std::size_t i = 0; i < n; ++i)
                    xc[i] = (1 + psi * rho) * xbar[i] - psi * rho * worst[i];
                clip(xc.data(), n);
                const double fxc = call(xc.data());
                if (fxc <= fxr) {
                    std::copy(xc.begin(), xc.end(), row(n));
                    fsim[n] = fxc;
                } else {
                    doshrink = true;
                }
            } else {
                for (std::size_t i = 0; i < n; ++i) xc[i] = (1 - psi) * xbar[i] + psi * worst[i];
                clip(xc.data(), n);
                const double fxcc = call(xc.data());
                if (fxcc < fsim[n]) {
                    std::copy(xc.begin(), xc.end(), row(n));
                    fsim[n] = fxcc;
                } else {
                    doshrink = true;
                }
            }
            if (doshrink) {
                for (std::size_t j = 1; j <= n; ++j) {
                    double* v = row(j);
                    for (std::size_t i = 0; i < n; ++i) v[i] = row(0)[i] + sigma * (v[i] - row(0)[i]);
                    clip(v, n);
                    fsim[j] = call(v);
                }
            }
            ++iterations;
        } catch (const OutOfCalls&) {
        }
        sort_simplex();
        if (callback && callback(SimplexIterate{iterations, n, row(0), fsim[0]})) {
            stopped = true;
            break;
        }
    }
    NelderMeadResult r;
    r.x.assign(row(0), row(0) + n);
    r.fun = fsim[0];
    for (std::size_t k = 1; k <= n; ++k) r.fun = nan_min(r.fun, fsim[k]);
    r.nit = iterations;
    r.nfev = fcalls;
    if (fcalls >= o.maxfev)
        status = 1;
    else if (iterations >= o.maxiter)
        status = 2;
    else if (stopped)
        status = 99;
    r.status = status;
    r.simplex = sim;
    r.fsim = fsim;
    return r;
}

}  // namespace Tavilon::optim
