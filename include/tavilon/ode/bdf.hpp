#pragma once

// Variable-order (1 to 5) numerical differentiation formulas, NDF (Shampine & Reichelt,
// The MATLAB ODE Suite, 1997), in backward-difference form with a quasi-constant step:
// the differences D_0..D_order are rescaled to the new grid on every change of step. The
// kappa values are the published ones (-0.1850, -1/9, -0.0823, -0.0415, 0 for orders 1 to 5).
//
// Each step predicts y from the differences and solves the corrector by simplified Newton
// iterations (at most 4) with the matrix I - h / alpha_k J, kept (with J) for as long as
// the iterations converge: when they fail with an old Jacobian, J is evaluated at the
// predicted point and the matrix refactored; when they fail with a fresh one, the step is
// halved. A step whose error estimate (error_const_k times the correction) is too large is
// retried shorter, by the factor the estimate predicts. After order + 1 steps of one length,
// the orders k - 1, k and k + 1 are compared and the one allowing the longest step is taken
// (the step grows at most tenfold).
//
// Calls of f: one at (t0, y0) (and one more when the first step is chosen automatically),
// one per Newton iteration at (t_new, y). The Jacobian is evaluated once at (t0, y0) and
// then only after a Newton failure.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "tavilon/ode/stiff.hpp"
#include "tavilon/shared/stepper.hpp"

namespace Tavilon::ode {

namespace bdf {
constexpr std::size_t max_order = 5;
constexpr int newton_maxiter = 4;
extern const double kappa[6], gamma[6], alpha[6], error_const[6];
// D[0..order] := (R(factor) U)^T D[0..order], the differences rescaled for a step
// multiplied by factor (rows of n values at D).
void change_differences(std::size_t n, double* D, std::size_t order, double factor);
// The interpolating polynomial of the differences after a step, in powers of
// x = (t - t_old) / (t_new - t_old) without its constant term: 5n values written to q.
void dense_coefficients(std::size_t n, const double* D, std::size_t order, double* q);
}  // namespace bdf

template <class F, class Jac, class Observer>
StiffResult drive_bdf(F& f, Jac& jac, std::size_t n, const StiffSettings& s, double* y,
                      Observer& observe, StiffCounts& cnt) {
    using namespace bdf;
    const double eps = std::numeric_limits<double>::epsilon();
    const int dir = s.dir;
    const double* rtol = s.rtol;
    const double* atol = s.atol;
    double rmin = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i)
        if (rtol[i] > 0.0 && rtol[i] < rmin) rmin = rtol[i];
    if (!(rmin < 1.0)) rmin = 1e-3;
    const double newton_tol = std::max(10.0 * eps / rmin, std::min(0.03, std::sqrt(rmin)));

    StiffResult res;
    double t = s.t0;
    res.t = t;
    const double stop = dir > 0 ? s.t_end - s.end_tol : s.t_end + s.end_tol;
    auto before_end = [&](double tt) { return dir > 0 ? tt < stop : tt > stop; };
    if (!before_end(t)) return res;

    const std::size_t rows = max_order + 3;
    const JacLayout layout = jac_layout(n, s.lband, s.uband);
    std::vector<double> D(rows * n, 0.0), J(layout.size()), f0(n), ypred(n), scale(n), psi(n),
        ynew(n), d(n), fy(n), dy(n), err(n), q(max_order * n), yold(n);
    RealLu lu(layout);
    f(t, y, f0.data());
    if (!all_finite(n, f0.data())) {
        res.outcome = StiffOutcome::f_not_finite;
        return res;
    }
    double h_abs = s.first_step;
    if (h_abs == 0.0) {
        h_abs = n == 0 ? std::fabs(s.t_end - s.t0)
                       : initial_step(f, t, y, f0.data(), n, s.t_end, dir, s.max_step, 1, atol,
                                      rtol, 1);
        if (!std::isfinite(h_abs) || !(h_abs > 0.0)) h_abs = 1e-6;
    }
    jac(t, y, f0.data(), J.data());
    if (!s.constant_jac) ++cnt.njev;
    if (!all_finite(J.size(), J.data())) {
        res.outcome = StiffOutcome::jac_not_finite;
        return res;
    }
    bool have_lu = false;
    std::size_t order = 1, n_equal_steps = 0;
    const double sh0 = dir > 0 ? h_abs : -h_abs;
    for (std::size_t i = 0; i < n; ++i) {
        D[i] = y[i];
        D[n + i] = f0[i] * sh0;
    }
    auto row = [&](std::size_t k) { return D.data() + k * n; };
    auto rescale = [&](double factor) {
        change_differences(n, D.data(), order, factor);
        n_equal_steps = 0;
    };

    while (true) {
        // The step length within its bounds.
        const double toward = dir > 0 ? std::numeric_limits<double>::infinity()
                                      : -std::numeric_limits<double>::infinity();
        const double min_step =
            std::max(10.0 * std::fabs(std::nextafter(t, toward) - t), s.min_step);
        if (h_abs > s.max_step) {
            rescale(s.max_step / h_abs);
            h_abs = s.max_step;
            have_lu = false;
        } else if (h_abs < min_step) {
            rescale(min_step / h_abs);
            h_abs = min_step;
            have_lu = false;
        }
        bool accepted = false;
        bool current_jac = false;
        double t_new = t, error_norm = 0.0, safety = 0.9;
        while (!accepted) {
            if (h_abs < min_step) {
                res.outcome = StiffOutcome::step_too_small;
                res.t = t;
                res.h = h_abs;
                return res;
            }
            if (cnt.steps >= s.max_steps) {
                res.outcome = StiffOutcome::max_steps;
                res.t = t;
                res.h = h_abs;
                return res;
            }
            ++cnt.steps;
            double h = dir > 0 ? h_abs : -h_abs;
            t_new = t + h;
            if (dir * (t_new - s.t_end) > 0.0 || !before_end(t_new)) {
                t_new = s.t_end;
                const double h_end = std::fabs(t_new - t);
                rescale(h_end / h_abs);
                h_abs = h_end;
                have_lu = false;
            }
            h = t_new - t;
            h_abs = std::fabs(h);
            for (std::size_t i = 0; i < n; ++i) {
                double acc = 0.0;
                for (std::size_t k = 0; k <= order; ++k) acc += row(k)[i];
                ypred[i] = acc;
                scale[i] = atol[i] + rtol[i] * std::fabs(acc);
                double p = 0.0;
                for (std::size_t k = 1; k <= order; ++k) p += row(k)[i] * gamma[k];
                psi[i] = p / alpha[order];
            }
            const double c = h / alpha[order];
            bool converged = false;
            int n_iter = 0;
            while (true) {
                bool singular = false;
                if (!have_lu) {
                    for (std::size_t i = 0; i < n; ++i)
                        for (std::size_t j = layout.first(i); j <= layout.last(i); ++j)
                            lu.at(i, j) = (i == j ? 1.0 : 0.0) - c * J[layout.index(i, j)];
                    ++cnt.nlu;
                    singular = !lu.factor();
                    have_lu = !singular;
                }
                if (!singular) {
                    // Simplified Newton iterations on the corrector.
                    for (std::size_t i = 0; i < n; ++i) {
                        ynew[i] = ypred[i];
                        d[i] = 0.0;
                    }
                    double dy_norm_old = -1.0;
                    for (int k = 0; k < newton_maxiter; ++k) {
                        n_iter = k + 1;
                        f(t_new, ynew.data(), fy.data());
                        if (!all_finite(n, fy.data())) {
                            res.trouble = StiffTrouble::not_finite;
                            break;
                        }
                        for (std::size_t i = 0; i < n; ++i) dy[i] = c * fy[i] - psi[i] - d[i];
                        lu.solve(dy.data());
                        const double dy_norm = rms_scaled(n, dy.data(), scale.data());
                        const double rate = dy_norm_old < 0.0 ? -1.0 : dy_norm / dy_norm_old;
                        if (rate >= 0.0 &&
                            (rate >= 1.0 || std::pow(rate, newton_maxiter - k) / (1.0 - rate) *
                                                    dy_norm >
                                                newton_tol)) {
                            res.trouble = StiffTrouble::newton;
                            break;
                        }
                        for (std::size_t i = 0; i < n; ++i) {
                            ynew[i] = ynew[i] + dy[i];
                            d[i] = d[i] + dy[i];
                        }
                        if (dy_norm == 0.0 ||
                            (rate >= 0.0 && rate / (1.0 - rate) * dy_norm < newton_tol)) {
                            converged = true;
                            break;
                        }
                        dy_norm_old = dy_norm;
                    }
                    if (!converged && res.trouble != StiffTrouble::not_finite)
                        res.trouble = StiffTrouble::newton;
                } else {
                    res.trouble = StiffTrouble::singular;
                }
                if (converged || current_jac) break;
                jac(t_new, ypred.data(), nullptr, J.data());
                if (!s.constant_jac) ++cnt.njev;
                if (!all_finite(J.size(), J.data())) {
                    res.outcome = StiffOutcome::jac_not_finite;
                    res.t = t;
                    res.h = h_abs;
                    return res;
                }
                have_lu = false;
                current_jac = true;
            }
            if (!converged) {
                h_abs *= 0.5;
                rescale(0.5);
                have_lu = false;
                continue;
            }
            safety = 0.9 * (2.0 * newton_maxiter + 1.0) / (2.0 * newton_maxiter + n_iter);
            for (std::size_t i = 0; i < n; ++i) {
                scale[i] = atol[i] + rtol[i] * std::fabs(ynew[i]);
                err[i] = error_const[order] * d[i];
            }
            error_norm = rms_scaled(n, err.data(), scale.data());
            if (error_norm > 1.0) {
                res.trouble = StiffTrouble::error_test;
                const double factor =
                    std::max(0.2, safety * std::pow(error_norm, -1.0 / (order + 1.0)));
                h_abs *= factor;
                rescale(factor);
                // The iterations converged: the factorisation is kept for the shorter step.
            } else {
                accepted = true;
            }
        }
        ++cnt.accepted;
        ++n_equal_steps;
        res.trouble = StiffTrouble::none;
        // The differences of the new point.
        for (std::size_t i = 0; i < n; ++i) {
            row(order + 2)[i] = d[i] - row(order + 1)[i];
            row(order + 1)[i] = d[i];
        }
        for (std::size_t k = order + 1; k-- > 0;)
            for (std::size_t i = 0; i < n; ++i) row(k)[i] = row(k)[i] + row(k + 1)[i];
        for (std::size_t i = 0; i < n; ++i) {
            yold[i] = y[i];
            y[i] = ynew[i];
        }
        dense_coefficients(n, D.data(), order, q.data());
        const double t_old = t;
        t = t_new;
        res.t = t;
        if (!observe(t_old, t, static_cast<const double*>(yold.data()),
                     static_cast<const double*>(y), static_cast<const double*>(q.data()))) {
            res.outcome = StiffOutcome::stopped;
            return res;
        }
        if (!before_end(t)) {
            res.outcome = StiffOutcome::reached_end;
            return res;
        }
        if (n_equal_steps < order + 1) continue;
        // The order allowing the longest next step.
        const double inf = std::numeric_limits<double>::infinity();
        double em = inf, ep = inf;
        if (order > 1) {
            for (std::size_t i = 0; i < n; ++i) err[i] = error_const[order - 1] * row(order)[i];
            em = rms_scaled(n, err.data(), scale.data());
        }
        if (order < max_order) {
            for (std::size_t i = 0; i < n; ++i) err[i] = error_const[order + 1] * row(order + 2)[i];
            ep = rms_scaled(n, err.data(), scale.data());
        }
        const double norms[3] = {em, error_norm, ep};
        double best = -1.0;
        int pick = 0;
        for (int k = 0; k < 3; ++k) {
            const double e = norms[k];
            const double fac = e == 0.0 ? inf : std::pow(e, -1.0 / (order + k));
            if (fac > best) {
                best = fac;
                pick = k;
            }
        }
        order = order + pick - 1;
        const double factor = std::min(10.0, safety * best);
        h_abs *= factor;
        rescale(factor);
        have_lu = false;
    }
}

}  // namespace Tavilon::ode
