#pragma once

// Brent's root search on a bracket, shared by the scalar root finders and the location of
// events (internal).

#include <cmath>
#include <cstddef>

namespace Tavilon::kernels {

// Where brent_steps ended: the estimate, the iterations taken and whether the tolerance
// test was met (else the iterations ran out).
struct BrentEnd {
    double x;
    std::size_t iterations;
    bool converged;
};

// Brent's iterations from a bracket [xpre, xcur] whose values fpre, fcur are non-zero and of
// opposite signs (the caller has made and checked them), f called once per iteration. Each
// iteration: the tolerance test on half the bracket against delta = (xtol + rtol |x|) / 2;
// then an interpolated step, the secant or the inverse quadratic (with hyperbolic, the
// hyperbolic extrapolation in its place), while steps shrink fast enough, else bisection;
// a step shorter than delta is lengthened to delta. Every expression in the order written.
template <class F>
BrentEnd brent_steps(F& f, double xpre, double xcur, double fpre, double fcur, double xtol,
                     double rtol, std::size_t iter, bool hyperbolic) {
    // xcur is the best estimate, xblk the other end of the bracket, xpre the previous one.
    double xblk = 0.0, fblk = 0.0, spre = 0.0, scur = 0.0;
    for (std::size_t i = 0; i < iter; ++i) {
        if (fpre != 0 && fcur != 0 && std::signbit(fpre) != std::signbit(fcur)) {
            xblk = xpre;
            fblk = fpre;
            spre = scur = xcur - xpre;
        }
        if (std::fabs(fblk) < std::fabs(fcur)) {
            xpre = xcur;
            xcur = xblk;
            xblk = xpre;
            fpre = fcur;
            fcur = fblk;
            fblk = fpre;
        }
        // The tolerance is 2 delta.
        const double delta = (xtol + rtol * std::fabs(xcur)) / 2;
        const double sbis = (xblk - xcur) / 2;
        if (fcur == 0 || std::fabs(sbis) < delta) return {xcur, i + 1, true};
        if (std::fabs(spre) > delta && std::fabs(fcur) < std::fabs(fpre)) {
            double stry;
            if (xpre == xblk) {
                stry = -fcur * (xcur - xpre) / (fcur - fpre);
            } else {
                const double dpre = (fpre - fcur) / (xpre - xcur);
                const double dblk = (fblk - fcur) / (xblk - xcur);
                if (hyperbolic)
                    stry = -fcur * (fblk - fpre) / (fblk * dpre - fpre * dblk);
                else
                    stry = -fcur * (fblk * dblk - fpre * dpre) / (dblk * dpre * (fblk - fpre));
            }
            // spre and sbis are finite here, so fmin is the plain minimum.
            const double limit = std::fmin(std::fabs(spre), 3 * std::fabs(sbis) - delta);
            if (2 * std::fabs(stry) < limit) {
                spre = scur;
                scur = stry;
            } else {
                spre = sbis;
                scur = sbis;
            }
        } else {
            spre = sbis;
            scur = sbis;
        }
        xpre = xcur;
        fpre = fcur;
        if (std::fabs(scur) > delta)
            xcur += scur;
        else
            xcur += (sbis > 0 ? delta : -delta);
        fcur = f(xcur);
    }
    return {xcur, iter, false};
}

}  // namespace Tavilon::kernels
