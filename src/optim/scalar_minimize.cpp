#include "tavilon/optim/scalar_minimize.hpp"

#include <cmath>
#include <stdexcept>

namespace Tavilon::optim {

namespace {

// NumPy's sign(v) + (v == 0): -1 or 1 (NaN stays NaN).
double nonzero_sign(double v) {
    if (std::isnan(v)) return v;
    return v > 0 ? 1.0 : (v < 0 ? -1.0 : 1.0);
}

double nan_max(double a, double b) {
    if (std::isnan(a)) return a;
    if (std::isnan(b)) return b;
    return a < b ? b : a;
}

}  // namespace

MinimumBracket bracket_minimum(ScalarObjective f, double xa, double xb, double grow_limit,
                               std::size_t maxiter) {
    constexpr double gold = 1.618034;
    constexpr double verysmall = 1e-21;
    double fa = f(xa);
    double fb = f(xb);
    if (fa < fb) {
        std::swap(xa, xb);
        std::swap(fa, fb);
    }
    double xc = xb + gold * (xb - xa);
    double fc = f(xc);
    std::size_t calls = 3;
    std::size_t iter = 0;
    while (fc < fb) {
        const double tmp1 = (xb - xa) * (fb - fc);
        const double tmp2 = (xb - xc) * (fb - fa);
        const double val = tmp2 - tmp1;
        const double denom = std::fabs(val) < verysmall ? 2.0 * verysmall : 2.0 * val;
        double w = xb - ((xb - xc) * tmp2 - (xb - xa) * tmp1) / denom;
        const double wlim = xb + grow_limit * (xc - xb);
        if (iter > maxiter)
            throw std::runtime_error(
                "No valid bracket was found before the iteration limit was reached. Consider "
                "trying different initial points or increasing `maxiter`.");
        ++iter;
        double fw;
        if ((w - xc) * (xb - w) > 0.0) {
            fw = f(w);
            ++calls;
            if (fw < fc) {
                xa = xb;
                xb = w;
                fa = fb;
                fb = fw;
                break;
            } else if (fw > fb) {
                xc = w;
                fc = fw;
                break;
            }
            w = xc + gold * (xc - xb);
            fw = f(w);
            ++calls;
        } else if ((w - wlim) * (wlim - xc) >= 0.0) {
            w = wlim;
            fw = f(w);
            ++calls;
        } else if ((w - wlim) * (xc - w) > 0.0) {
            fw = f(w);
            ++calls;
            if (fw < fc) {
                xb = xc;
                xc = w;
                w = xc + gold * (xc - xb);
                fb = fc;
                fc = fw;
                fw = f(w);
                ++calls;
            }
        } else {
            w = xc + gold * (xc - xb);
            fw = f(w);
            ++calls;
        }
        xa = xb;
        xb = xc;
        xc = w;
        fa = fb;
        fb = fc;
        fc = fw;
    }
    MinimumBracket b{xa, xb, xc, fa, fb, fc, calls, true};
    const bool lowest = (fb < fc && fb <= fa) || (fb < fa && fb <= fc);
    const bool between = (xa < xb && xb < xc) || (xc < xb && xb < xa);
    const bool finite = std::isfinite(xa) && std::isfinite(xb) && std::isfinite(xc);
    b.valid = lowest && between && finite;
    return b;
}

MinimumBracket checked_bracket(ScalarObjective f, double xa, double xb, double xc) {
    if (xa > xc) std::swap(xa, xc);
    if (!(xa < xb && xb < xc))
        throw std::invalid_argument(
            "Bracketing values (xa, xb, xc) do not fulfill this requirement: (xa < xb) and "
            "(xb < xc)");
    const double fa = f(xa);
    const double fb = f(xb);
    const double fc = f(xc);
    if (!(fb < fa && fb < fc))
        throw std::invalid_argument(
            "Bracketing values (xa, xb, xc) do not fulfill this requirement: (f(xb) < f(xa)) "
            "and (f(xb) < f(xc))");
    return MinimumBracket{xa, xb, xc, fa, fb, fc, 3, true};
}

ScalarMinimum minimize_brent(ScalarObjective f, const MinimumBracket& br, double tol,
                             std::size_t maxiter) {
    constexpr double mintol = 1.0e-11;
    constexpr double cg = 0.3819660;
    double x = br.xb, w = br.xb, v = br.xb;
    double fx = br.fb, fw = br.fb, fv = br.fb;
    double a = br.xa < br.xc ? br.xa : br.xc;
    double b = br.xa < br.xc ? br.xc : br.xa;
    double deltax = 0.0, rat = 0.0;
    std::size_t calls = br.calls, iter = 0;
    while (iter < maxiter) {
        const double tol1 = tol * std::fabs(x) + mintol;
        const double tol2 = 2.0 * tol1;
        const double xmid = 0.5 * (a + b);
        if (std::fabs(x - xmid) < (tol2 - 0.5 * (b - a))) break;
        if (std::fabs(deltax) <= tol1) {
            deltax = x >= xmid ? a - x : b - x;
            rat = cg * deltax;
        } else {
            const double tmp1 = (x - w) * (fx - fv);
            double tmp2 = (x - v) * (fx - fw);
            double p = (x - v) * tmp2 - (x - w) * tmp1;
            tmp2 = 2.0 * (tmp2 - tmp1);
            if (tmp2 > 0.0) p = -p;
            tmp2 = std::fabs(tmp2);
            const double dx_temp = deltax;
            deltax = rat;
            if (p > tmp2 * (a - x) && p < tmp2 * (b - x) &&
                std::fabs(p) < std::fabs(0.5 * tmp2 * dx_temp)) {
                rat = p * 1.0 / tmp2;
                const double u = x + rat;
                if ((u - a) < tol2 || (b - u) < tol2) rat = xmid - x >= 0 ? tol1 : -tol1;
            } else {
                deltax = x >= xmid ? a - x : b - x;
                rat = cg * deltax;
            }
        }
        double u;
        if (std::fabs(rat) < tol1)
            u = rat >= 0 ? x + tol1 : x - tol1;
        else
            u = x + rat;
        const double fu = f(u);
        ++calls;
        if (fu > fx) {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || w == x) {
                v = w;
                w = u;
                fv = fw;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        } else {
            if (u >= x)
                a = x;
            else
                b = x;
            v = w;
            w = x;
            x = u;
            fv = fw;
            fw = fx;
            fx = fu;
        }
        ++iter;
    }
    ScalarMinimum r;
    r.x = x;
    r.fun = fx;
    r.nit = iter;
    r.nfev = calls;
    r.status = iter < maxiter ? 0 : 1;
    return r;
}

ScalarMinimum minimize_golden(ScalarObjective f, const MinimumBracket& br, double tol,
                              std::size_t maxiter) {
    constexpr double gR = 0.61803399;
    constexpr double gC = 1.0 - gR;
    double x3 = br.xc, x0 = br.xa, x1, x2;
    const double xb = br.xb;
    if (std::fabs(br.xc - xb) > std::fabs(xb - br.xa)) {
        x1 = xb;
        x2 = xb + gC * (br.xc - xb);
    } else {
        x2 = xb;
        x1 = xb - gC * (xb - br.xa);
    }
    double f1 = f(x1);
    double f2 = f(x2);
    std::size_t calls = br.calls + 2, nit = 0;
    for (std::size_t i = 0; i < maxiter; ++i) {
        if (std::fabs(x3 - x0) <= tol * (std::fabs(x1) + std::fabs(x2))) break;
        if (f2 < f1) {
            x0 = x1;
            x1 = x2;
            x2 = gR * x1 + gC * x3;
            f1 = f2;
            f2 = f(x2);
        } else {
            x3 = x2;
            x2 = x1;
            x1 = gR * x2 + gC * x0;
            f2 = f1;
            f1 = f(x1);
        }
        ++calls;
        ++nit;
    }
    ScalarMinimum r;
    r.x = f1 < f2 ? x1 : x2;
    r.fun = f1 < f2 ? f1 : f2;
    r.nit = nit;
    r.nfev = calls;
    r.status = nit < maxiter ? 0 : 1;
    return r;
}

ScalarMinimum minimize_bounded(ScalarObjective f, double x1, double x2, double xatol,
                               std::size_t maxfun) {
    if (!std::isfinite(x1) || !std::isfinite(x2))
        throw std::invalid_argument("Optimization bounds must be finite scalars.");
    if (x1 > x2) throw std::invalid_argument("The lower bound exceeds the upper bound.");
    const double sqrt_eps = std::sqrt(2.2e-16);
    const double golden_mean = 0.5 * (3.0 - std::sqrt(5.0));
    double a = x1, b = x2;
    double fulc = a + golden_mean * (b - a);
    double nfc = fulc, xf = fulc;
    double rat = 0.0, e = 0.0;
    double x = xf;
    double fx = f(x);
    std::size_t num = 1;
    double fu = INFINITY;
    double ffulc = fx, fnfc = fx;
    double xm = 0.5 * (a + b);
    double tol1 = sqrt_eps * std::fabs(xf) + xatol / 3.0;
    double tol2 = 2.0 * tol1;
    int flag = 0;
    while (std::fabs(xf - xm) > (tol2 - 0.5 * (b - a))) {
        bool golden = true;
        if (std::fabs(e) > tol1) {
            golden = false;
            double r = (xf - nfc) * (fx - ffulc);
            double q = (xf - fulc) * (fx - fnfc);
            double p = (xf - fulc) * q - (xf - nfc) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            q = std::fabs(q);
            r = e;
            e = rat;
            if (std::fabs(p) < std::fabs(0.5 * q * r) && p > q * (a - xf) && p < q * (b - xf)) {
                rat = (p + 0.0) / q;
                x = xf + rat;
                if ((x - a) < tol2 || (b - x) < tol2) rat = tol1 * nonzero_sign(xm - xf);
            } else {
                golden = true;
            }
        }
        if (golden) {
            e = xf >= xm ? a - xf : b - xf;
            rat = golden_mean * e;
        }
        x = xf + nonzero_sign(rat) * nan_max(std::fabs(rat), tol1);
        fu = f(x);
        ++num;
        if (fu <= fx) {
            if (x >= xf)
                a = xf;
            else
                b = xf;
            fulc = nfc;
            ffulc = fnfc;
            nfc = xf;
            fnfc = fx;
            xf = x;
            fx = fu;
        } else {
            if (x < xf)
                a = x;
            else
                b = x;
            if (fu <= fnfc || nfc == xf) {
                fulc = nfc;
                ffulc = fnfc;
                nfc = x;
                fnfc = fu;
            } else if (fu <= ffulc || fulc == xf || fulc == nfc) {
                fulc = x;
                ffulc = fu;
            }
        }
        xm = 0.5 * (a + b);
        tol1 = sqrt_eps * std::fabs(xf) + xatol / 3.0;
        tol2 = 2.0 * tol1;
        if (num >= maxfun) {
            flag = 1;
            break;
        }
    }
    if (std::isnan(xf) || std::isnan(fx) || std::isnan(fu)) flag = 2;
    ScalarMinimum res;
    res.x = xf;
    res.fun = fx;
    res.nit = num;
    res.nfev = num;
    res.status = flag;
    return res;
}

}  // namespace Tavilon::optim
