#pragma once

// The three-stage Radau IIA method of order 5 (Hairer & Wanner, Solving Ordinary
// Differential Equations II, section IV.8) for M y' = f(t, y), M the identity or a constant
// matrix (possibly singular: index-1 differential-algebraic systems).
//
// Each step solves the collocation equations by simplified Newton iterations on the
// transformed system: one real n x n matrix (u1/h) M - J and one complex one
// ((alpha + i beta)/h) M - J, factored once per new step length or Jacobian. The controls
// are the published ones: tolerances transformed to rtol' = 0.1 rtol^(2/3),
// atol' = rtol' atol / rtol; the Newton iteration stops when its estimated error is below
// fnewt = max(1e-15 / rtol', min(0.03, sqrt(rtol'))) and gives up after 7 iterations or
// when it contracts too slowly; the error estimate is filtered through the real matrix
// (and refined by one more call of f after a rejection or on the first step); Gustafsson's
// predictive controller picks the next step, kept unchanged (factorisations and all) when
// it would change by a factor within [1, 1.2] and the Jacobian is kept. The Jacobian is
// kept after a step whose iterations contracted fast (theta <= 0.001), and, when n > 3,
// after one that converged within two iterations: a fresh Jacobian could save at most one
// iteration (three calls of f) on such a step, and costs n (the calls of a difference
// Jacobian, and what the work measure counts for any Jacobian). Otherwise it is recomputed.
//
// Calls of f: one at (t0, y0) (and one more when the first step is chosen automatically),
// three per Newton iteration (at t + c1 h, t + c2 h, t + h, in that order), one more for
// the refined error estimate where it is made, and one at the end of every accepted step.
// The Jacobian is evaluated at the start of a step (t, y), after f(t, y).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "tavilon/ode/stiff.hpp"
#include "tavilon/shared/stepper.hpp"

namespace Tavilon::ode {

namespace radau {
// Nodes (4 -+ sqrt 6)/10 and 1; the error-estimate weights dd; the eigenvalues of A^-1
// (u1 real, alpha +- i beta) and the matrices T, T^-1 that make it block diagonal.
extern const double c1, c2, c1m1, c2m1, c1mc2, dd1, dd2, dd3, u1, alpha, beta;
extern const double T[3][3], TI[3][3];

// The collocation polynomial of an accepted step from y_old to y_new with stage
// increments z1, z2, z3 (at c1, c2, 1), as y_old + q1 x + q2 x^2 + q3 x^3 for
// x = (t - t_old) / h: 3n values written to q.
void dense_coefficients(std::size_t n, const double* z1, const double* z2, const double* z3,
                        double* q);
}  // namespace radau

// Integrates from (s.t0, y) towards s.t_end; y holds the final state on return. After each
// accepted step observe(t_old, t_new, y_old, y_new, q) is called with q the step's
// collocation polynomial (see radau::dense_coefficients); it returns false to stop.
template <class F, class Jac, class Observer>
StiffResult drive_radau(F& f, Jac& jac, std::size_t n, const StiffSettings& s, double* y,
                        Observer& observe, StiffCounts& cnt) {
    using namespace radau;
    const double uround = 1e-16;  // the unit roundoff the published controls were tuned with
    const int nit = 7;
    const double safe = 0.9, facl = 5.0, facr = 0.125, quot1 = 1.0, quot2 = 1.2, thet = 0.001;
    const double cfac = safe * (1 + 2 * nit);
    const int dir = s.dir;

    std::vector<double> rtol(n), atol(n), scal(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = s.rtol[i];
        const double tr = 0.1 * std::pow(r, 2.0 / 3.0);
        rtol[i] = tr;
        atol[i] = r > 0.0 ? tr * (s.atol[i] / r) : s.atol[i];
    }
    double tolst = n > 0 ? rtol[0] : 1e-3;
    if (!(tolst > 0.0)) tolst = 1e-3;
    const double fnewt = std::max(10.0 * uround / tolst, std::min(0.03, std::sqrt(tolst)));

    const JacLayout layout = jac_layout(n, s.mass ? -1 : s.lband, s.mass ? -1 : s.uband);
    std::vector<double> J(layout.size()), f0(n), z1(n), z2(n), z3(n), w1(n), w2(n), w3(n), a1(n),
        a2(n), a3(n), cont(n), tmp(n), q(3 * n), ak1(n), ak2(n), ak3(n), yold(n), fe(n);
    RealLu e1(layout);
    ComplexLu e2(layout);
    const double* M = s.mass;

    StiffResult res;
    double t = s.t0;
    res.t = t;
    const double stop = dir > 0 ? s.t_end - s.end_tol : s.t_end + s.end_tol;
    auto before_end = [&](double tt) { return dir > 0 ? tt < stop : tt > stop; };
    auto set_scal = [&] {
        for (std::size_t i = 0; i < n; ++i) scal[i] = atol[i] + rtol[i] * std::fabs(y[i]);
    };
    set_scal();
    if (!before_end(t)) return res;

    f(t, y, f0.data());
    if (!all_finite(n, f0.data())) {
        res.outcome = StiffOutcome::f_not_finite;
        return res;
    }
    double h = s.first_step;
    if (h == 0.0) {
        h = n == 0 ? std::fabs(s.t_end - s.t0)
                   : initial_step(f, t, y, f0.data(), n, s.t_end, dir, s.max_step, 3, s.atol,
                                  s.rtol, 1);
        if (!std::isfinite(h) || !(h > 0.0)) h = 1e-6;
    }
    const double hmax = s.max_step;
    if (h > hmax) h = hmax;
    bool last = false;
    {
        const double rem = std::fabs(s.t_end - t);
        if (h * 1.0001 >= rem) {
            h = rem;
            last = true;
        }
    }

    bool first = true, reject = false, caljac = false, need_jac = true, need_lu = true,
         have_jac = false;
    double faccon = 1.0, theta = thet, thqold = 0.0, dynold = 0.0, hold = h, hacc = 0.0,
           erracc = 0.0;
    int nsing = 0;

    auto evaluate_jac = [&]() -> bool {
        // A constant Jacobian is copied once and never counted as an evaluation.
        if (s.constant_jac && have_jac) {
            caljac = true;
            return true;
        }
        jac(t, y, f0.data(), J.data());
        if (!s.constant_jac) ++cnt.njev;
        have_jac = true;
        caljac = true;
        return all_finite(J.size(), J.data());
    };
    // The matrices and the error estimate take the signed step (negative backwards).
    auto factor = [&]() -> bool {
        const double sh = dir > 0 ? h : -h;
        const double fac1 = u1 / sh, alphn = alpha / sh, betan = beta / sh;
        double* mr = e2.re();
        double* mi = e2.im();
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = layout.first(i); j <= layout.last(i); ++j) {
                const double jij = J[layout.index(i, j)];
                const double mij = M ? M[i * n + j] : (i == j ? 1.0 : 0.0);
                const std::size_t k = e2.at(i, j);
                e1.at(i, j) = fac1 * mij - jij;
                mr[k] = alphn * mij - jij;
                mi[k] = betan * mij;
            }
        ++cnt.nlu;
        const bool ok1 = e1.factor();
        const bool ok2 = e2.factor();
        return ok1 && ok2;
    };
    auto mass_times = [&](const double* v, double* out) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!M) {
                out[i] = v[i];
                continue;
            }
            double acc = 0.0;
            for (std::size_t j = 0; j < n; ++j) acc += M[i * n + j] * v[j];
            out[i] = acc;
        }
    };

    // A failed attempt: the step retried shorter, with new factorisations and, unless it is
    // fresh, a new Jacobian.
    auto retry_shorter = [&](double factor) {
        h *= factor;
        reject = true;
        last = false;
        need_lu = true;
        need_jac = !caljac;
    };

    while (true) {
        if (need_jac) {
            need_jac = false;
            if (!evaluate_jac()) {
                res.outcome = StiffOutcome::jac_not_finite;
                res.t = t;
                res.h = h;
                return res;
            }
            need_lu = true;
        }
        if (need_lu) {
            need_lu = false;
            if (!factor()) {
                // A singular iteration matrix: a shorter step, at most five times in a row.
                ++nsing;
                res.trouble = StiffTrouble::singular;
                if (nsing >= 5) {
                    res.outcome = StiffOutcome::singular;
                    res.t = t;
                    res.h = h;
                    return res;
                }
                retry_shorter(0.5);
                continue;
            }
        }
        // One attempt of a step of length h.
        if (cnt.steps >= s.max_steps) {
            res.outcome = StiffOutcome::max_steps;
            res.t = t;
            res.h = h;
            return res;
        }
        const double sh = dir > 0 ? h : -h;
        if (0.1 * h <= std::fabs(t) * uround || !(h > 0.0) || h < s.min_step || t + sh == t) {
            res.outcome = StiffOutcome::step_too_small;
            res.t = t;
            res.h = h;
            return res;
        }
        ++cnt.steps;
        const double tph = last ? s.t_end : t + sh;
        // Starting values: zero, or the last collocation polynomial extrapolated.
        if (first) {
            for (std::size_t i = 0; i < n; ++i) {
                z1[i] = z2[i] = z3[i] = 0.0;
                w1[i] = w2[i] = w3[i] = 0.0;
            }
        } else {
            const double c3q = h / hold, c1q = c1 * c3q, c2q = c2 * c3q;
            for (std::size_t i = 0; i < n; ++i) {
                const double k1 = ak1[i], k2 = ak2[i], k3 = ak3[i];
                z1[i] = c1q * (k1 + (c1q - c2m1) * (k2 + (c1q - c1m1) * k3));
                z2[i] = c2q * (k1 + (c2q - c2m1) * (k2 + (c2q - c1m1) * k3));
                z3[i] = c3q * (k1 + (c3q - c2m1) * (k2 + (c3q - c1m1) * k3));
                w1[i] = TI[0][0] * z1[i] + TI[0][1] * z2[i] + TI[0][2] * z3[i];
                w2[i] = TI[1][0] * z1[i] + TI[1][1] * z2[i] + TI[1][2] * z3[i];
                w3[i] = TI[2][0] * z1[i] + TI[2][1] * z2[i] + TI[2][2] * z3[i];
            }
        }
        // Simplified Newton iterations.
        int newt = 0;
        faccon = std::pow(std::max(faccon, uround), 0.8);
        theta = std::fabs(thet);
        bool converged = false;
        bool cut_step = false;  // slow contraction: retry with the step hhfac * h
        double hhfac = 1.0;
        const double fac1 = u1 / sh, alphn = alpha / sh, betan = beta / sh;
        while (true) {
            if (newt >= nit) break;
            for (std::size_t i = 0; i < n; ++i) cont[i] = y[i] + z1[i];
            f(t + c1 * sh, cont.data(), a1.data());
            for (std::size_t i = 0; i < n; ++i) cont[i] = y[i] + z2[i];
            f(t + c2 * sh, cont.data(), a2.data());
            for (std::size_t i = 0; i < n; ++i) cont[i] = y[i] + z3[i];
            f(tph, cont.data(), a3.data());
            // The transformed residuals, then the two linear systems.
            for (std::size_t i = 0; i < n; ++i) {
                const double g1 = a1[i], g2 = a2[i], g3 = a3[i];
                z1[i] = TI[0][0] * g1 + TI[0][1] * g2 + TI[0][2] * g3;
                z2[i] = TI[1][0] * g1 + TI[1][1] * g2 + TI[1][2] * g3;
                z3[i] = TI[2][0] * g1 + TI[2][1] * g2 + TI[2][2] * g3;
            }
            if (M) {
                mass_times(w1.data(), a1.data());
                mass_times(w2.data(), a2.data());
                mass_times(w3.data(), a3.data());
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    a1[i] = w1[i];
                    a2[i] = w2[i];
                    a3[i] = w3[i];
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                const double s2 = -a2[i], s3 = -a3[i];
                z1[i] = z1[i] - a1[i] * fac1;
                z2[i] = z2[i] + s2 * alphn - s3 * betan;
                z3[i] = z3[i] + s3 * alphn + s2 * betan;
            }
            e1.solve(z1.data());
            e2.solve(z2.data(), z3.data());
            ++newt;
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double d1 = z1[i] / scal[i], d2 = z2[i] / scal[i], d3 = z3[i] / scal[i];
                sum += d1 * d1 + d2 * d2 + d3 * d3;
            }
            const double dyno = n > 0 ? std::sqrt(sum / static_cast<double>(3 * n)) : 0.0;
            if (!std::isfinite(dyno)) {
                res.trouble = StiffTrouble::not_finite;
                break;
            }
            if (newt > 1 && newt < nit) {
                const double thq = dyno / dynold;
                theta = newt == 2 ? thq : std::sqrt(thq * thqold);
                thqold = thq;
                if (theta < 0.99) {
                    faccon = theta / (1.0 - theta);
                    const double dyth = faccon * dyno * std::pow(theta, nit - 1 - newt) / fnewt;
                    if (dyth >= 1.0) {
                        const double qnewt = std::max(1e-4, std::min(20.0, dyth));
                        hhfac = 0.8 * std::pow(qnewt, -1.0 / (4.0 + nit - 1 - newt));
                        cut_step = true;
                        res.trouble = StiffTrouble::newton;
                        break;
                    }
                } else {
                    res.trouble = StiffTrouble::newton;
                    break;
                }
            }
            dynold = std::max(dyno, uround);
            for (std::size_t i = 0; i < n; ++i) {
                w1[i] = w1[i] + z1[i];
                w2[i] = w2[i] + z2[i];
                w3[i] = w3[i] + z3[i];
                z1[i] = T[0][0] * w1[i] + T[0][1] * w2[i] + T[0][2] * w3[i];
                z2[i] = T[1][0] * w1[i] + T[1][1] * w2[i] + T[1][2] * w3[i];
                z3[i] = T[2][0] * w1[i] + w2[i];
            }
            if (faccon * dyno <= fnewt) {
                converged = true;
                break;
            }
        }
        if (!converged) {
            if (newt >= nit && !cut_step) res.trouble = StiffTrouble::newton;
            // Slow contraction: the step shrunk as the contraction rate predicts; anything
            // else (divergence, no convergence in nit iterations, non-finite values): halved.
            retry_shorter(cut_step ? hhfac : 0.5);
            continue;
        }
        // The error estimate, filtered through the real matrix.
        const double hee1 = dd1 / sh, hee2 = dd2 / sh, hee3 = dd3 / sh;
        for (std::size_t i = 0; i < n; ++i) fe[i] = hee1 * z1[i] + hee2 * z2[i] + hee3 * z3[i];
        if (M) {
            mass_times(fe.data(), tmp.data());
            for (std::size_t i = 0; i < n; ++i) fe[i] = tmp[i];
        }
        for (std::size_t i = 0; i < n; ++i) cont[i] = fe[i] + f0[i];
        e1.solve(cont.data());
        double err = std::max(rms_scaled(n, cont.data(), scal.data()), 1e-10);
        if (err >= 1.0 && (first || reject)) {
            for (std::size_t i = 0; i < n; ++i) cont[i] = y[i] + cont[i];
            f(t, cont.data(), tmp.data());
            for (std::size_t i = 0; i < n; ++i) cont[i] = tmp[i] + fe[i];
            e1.solve(cont.data());
            err = std::max(rms_scaled(n, cont.data(), scal.data()), 1e-10);
        }
        if (!std::isfinite(err)) {
            res.trouble = StiffTrouble::not_finite;
            retry_shorter(0.5);
            continue;
        }
        const double fac = std::min(safe, cfac / (newt + 2 * nit));
        double quot = std::max(facr, std::min(facl, std::pow(err, 0.25) / fac));
        double hnew = h / quot;
        if (err < 1.0) {
            first = false;
            ++cnt.accepted;
            nsing = 0;
            if (cnt.accepted > 1) {
                double facgus = (hacc / h) * std::pow(err * err / erracc, 0.25) / safe;
                facgus = std::max(facr, std::min(facl, facgus));
                quot = std::max(quot, facgus);
                hnew = h / quot;
            }
            hacc = h;
            erracc = std::max(1e-2, err);
            hold = h;
            for (std::size_t i = 0; i < n; ++i) {
                yold[i] = y[i];
                y[i] = y[i] + z3[i];
            }
            radau::dense_coefficients(n, z1.data(), z2.data(), z3.data(), q.data());
            // The extrapolation of the next starting values, about the new point.
            for (std::size_t i = 0; i < n; ++i) {
                const double z1i = z1[i], z2i = z2[i], z3i = z3[i];
                ak1[i] = (z2i - z3i) / c2m1;
                const double ak = (z1i - z2i) / c1mc2;
                double acont3 = z1i / c1;
                acont3 = (ak - acont3) / c2;
                ak2[i] = (ak - ak1[i]) / c1m1;
                ak3[i] = ak2[i] - acont3;
            }
            const double t_old = t;
            t = tph;
            res.t = t;
            res.trouble = StiffTrouble::none;
            set_scal();
            caljac = false;
            // Small systems (n <= 3) follow the published rule alone: there a new Jacobian
            // costs no more than the one iteration it may save.
            const bool keep_jac = theta <= thet || (newt <= 2 && n > 3);
            if (!observe(t_old, t, static_cast<const double*>(yold.data()),
                         static_cast<const double*>(y), static_cast<const double*>(q.data()))) {
                res.outcome = StiffOutcome::stopped;
                res.h = h;
                return res;
            }
            if (last || !before_end(t)) {
                res.outcome = StiffOutcome::reached_end;
                res.h = h;
                return res;
            }
            f(t, y, f0.data());
            if (!all_finite(n, f0.data())) {
                res.outcome = StiffOutcome::f_not_finite;
                res.h = h;
                return res;
            }
            hnew = std::min(hnew, hmax);
            if (reject) hnew = std::min(hnew, h);
            reject = false;
            const double rem = std::fabs(s.t_end - t);
            if (hnew / quot1 >= rem) {
                h = rem;
                last = true;
            } else {
                const double qt = hnew / h;
                if (keep_jac && qt >= quot1 && qt <= quot2) {
                    // The same step, matrices and all.
                    continue;
                }
                h = hnew;
            }
            if (keep_jac) {
                need_lu = true;
            } else {
                need_jac = true;
            }
        } else {
            res.trouble = StiffTrouble::error_test;
            reject = true;
            last = false;
            if (first) {
                h *= 0.1;
            } else {
                h = hnew;
            }
            if (cnt.accepted >= 1) ++cnt.rejected;
            need_lu = true;
            need_jac = !caljac;
        }
    }
}

}  // namespace Tavilon::ode
