#include "tavilon/optim/line_search.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tavilon/shared/format.hpp"

namespace Tavilon::optim {

namespace {

// Extrapolation limits while no bracket is known: the next step lies in
// [stp + 1.1 (stp - stx), stp + 4 (stp - stx)].
constexpr double extrap_lower = 1.1;
constexpr double extrap_upper = 4.0;
// A bracket must shrink to at most 0.66 of its width over two trials, else bisect.
constexpr double shrink_needed = 0.66;

// One safeguarded step of Moré and Thuente (their "dcstep"). (stx, fx, dx) is the best
// step so far, (sty, fy, dy) the other end of the interval, (stp, fp, dp) the trial just
// evaluated. Updates the interval and sets stp to the next trial inside [stpmin, stpmax].
// Returns true when the trial became the best step.
bool safeguarded_step(double& stx, double& fx, double& dx, double& sty, double& fy, double& dy,
                      double& stp, double fp, double dp, bool& brackt, double stpmin,
                      double stpmax) {
    const double sgnd = dp * (dx / std::fabs(dx));
    double stpf;
    if (fp > fx) {
        // Higher value: the minimum is bracketed. Cubic step, or halfway to the quadratic
        // one when the cubic step lies further from stx.
        const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        const double s = std::max({std::fabs(theta), std::fabs(dx), std::fabs(dp)});
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (dx / s) * (dp / s));
        if (stp < stx) gamma = -gamma;
        const double p = (gamma - dx) + theta;
        const double q = ((gamma - dx) + gamma) + dp;
        const double r = p / q;
        const double stpc = stx + r * (stp - stx);
        const double stpq = stx + ((dx / ((fx - fp) / (stp - stx) + dx)) / 2.0) * (stp - stx);
        if (std::fabs(stpc - stx) < std::fabs(stpq - stx))
            stpf = stpc;
        else
            stpf = stpc + (stpq - stpc) / 2.0;
        brackt = true;
    } else if (sgnd < 0.0) {
        // Lower value, slopes of opposite sign: bracketed. The cubic or the secant step,
        // whichever lies further from stp.
        const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        const double s = std::max({std::fabs(theta), std::fabs(dx), std::fabs(dp)});
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (dx / s) * (dp / s));
        if (stp > stx) gamma = -gamma;
        const double p = (gamma - dp) + theta;
        const double q = ((gamma - dp) + gamma) + dx;
        const double r = p / q;
        const double stpc = stp + r * (stx - stp);
        const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
        if (std::fabs(stpc - stp) > std::fabs(stpq - stp))
            stpf = stpc;
        else
            stpf = stpq;
        brackt = true;
    } else if (std::fabs(dp) < std::fabs(dx)) {
        // Lower value, same slope sign, slope shrinking in magnitude. The cubic step only
        // when it goes the right way and its minimum exists; otherwise the far limit.
        const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        const double s = std::max({std::fabs(theta), std::fabs(dx), std::fabs(dp)});
        double gamma =
            s * std::sqrt(std::max(0.0, (theta / s) * (theta / s) - (dx / s) * (dp / s)));
        if (stp > stx) gamma = -gamma;
        const double p = (gamma - dp) + theta;
        const double q = (gamma + (dx - dp)) + gamma;
        const double r = p / q;
        double stpc;
        if (r < 0.0 && gamma != 0.0)
            stpc = stp + r * (stx - stp);
        else if (stp > stx)
            stpc = stpmax;
        else
            stpc = stpmin;
        const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
        if (brackt) {
            stpf = std::fabs(stpc - stp) < std::fabs(stpq - stp) ? stpc : stpq;
            if (stp > stx)
                stpf = std::min(stp + shrink_needed * (sty - stp), stpf);
            else
                stpf = std::max(stp + shrink_needed * (sty - stp), stpf);
        } else {
            stpf = std::fabs(stpc - stp) > std::fabs(stpq - stp) ? stpc : stpq;
            stpf = std::min(stpmax, stpf);
            stpf = std::max(stpmin, stpf);
        }
    } else {
        // Lower value, same slope sign, slope not shrinking: cubic step towards sty when
        // bracketed, else the far limit.
        if (brackt) {
            const double theta = 3.0 * (fp - fy) / (sty - stp) + dy + dp;
            const double s = std::max({std::fabs(theta), std::fabs(dy), std::fabs(dp)});
            double gamma = s * std::sqrt((theta / s) * (theta / s) - (dy / s) * (dp / s));
            if (stp > sty) gamma = -gamma;
            const double p = (gamma - dp) + theta;
            const double q = ((gamma - dp) + gamma) + dy;
            const double r = p / q;
            stpf = stp + r * (sty - stp);
        } else if (stp > stx) {
            stpf = stpmax;
        } else {
            stpf = stpmin;
        }
    }

    bool moved = false;
    if (fp > fx) {
        sty = stp;
        fy = fp;
        dy = dp;
    } else {
        if (sgnd < 0.0) {
            sty = stx;
            fy = fx;
            dy = dx;
        }
        stx = stp;
        fx = fp;
        dx = dp;
        moved = true;
    }
    stp = stpf;
    return moved;
}

}  // namespace

void WolfeParams::check() const {
    if (!(c1 > 0.0 && c1 < 0.5))
        throw std::invalid_argument("c1 must lie in (0, 0.5); got " + number(c1));
    if (!(c2 > c1 && c2 < 1.0))
        throw std::invalid_argument("c2 must lie in (c1, 1) = (" + number(c1) + ", 1); got " +
                                    number(c2));
    if (max_evals < 1) throw std::invalid_argument("maxls must be at least 1; got 0");
    if (!(xtol >= 0.0 && xtol < 1.0))
        throw std::invalid_argument("xtol must lie in [0, 1); got " + number(xtol));
}

LineResult wolfe_search(const WolfeParams& params, double phi0, double dphi0, double alpha0,
                        double alpha_max, LineFunction phi, KeepBest keep,
                        const LineNoise& noise) {
    const double ftest_slope = params.c1 * dphi0;
    const double curvature = params.c2 * -dphi0;
    const double stage_switch = std::min(params.c1, params.c2) * dphi0;
    const double stpmin = 0.0;
    double stpmax = alpha_max;

    bool brackt = false;
    int stage = 1;
    double width = stpmax - stpmin;
    double width1 = width + width;
    double stx = 0.0, fx = phi0, gx = dphi0;
    double sty = 0.0, fy = phi0, gy = dphi0;
    double stmin = 0.0;
    double stp = std::min(std::max(alpha0, stpmin), stpmax);
    // The approximate conditions: the slope no further up than the quadratic through phi'(0)
    // and phi'(alpha) allows for a decrease of c1 alpha |phi'(0)|.
    const bool noisy = noise.value > 0.0 || noise.slope > 0.0;
    const double slope_up = std::min(params.c2, 1.0 - 2.0 * params.c1) * -dphi0;
    double stmax = stp + extrap_upper * stp;
    // The smallest step whose value or slope was not finite: trials stay below it.
    double bad = INFINITY;

    // The true value and slope at stx (fx and gx may hold the modified function's).
    double best_f = phi0, best_g = dphi0;
    LineResult out;
    for (;;) {
        // Below the smallest step that moves the point, every trial is the start again.
        if (stp < noise.min_step) break;
        double g = 0.0;
        const double f = phi(stp, g);
        ++out.evals;
        const bool finite = std::isfinite(f) && std::isfinite(g);
        if (finite) {
            const double ftest = phi0 + stp * ftest_slope;
            if (f <= ftest && std::fabs(g) <= curvature) {
                keep();
                out.alpha = stp;
                out.phi = f;
                out.dphi = g;
                out.status = LineStatus::wolfe;
                return out;
            }
            // Only where phi cannot check the decrease the slope promises: that decrease is
            // itself within the noise.
            const double allowed = noise.value + stp * noise.slope;
            if (noisy && f > ftest && g >= -curvature && g <= slope_up && f <= phi0 + allowed &&
                stp * -dphi0 <= allowed) {
                keep();
                out.alpha = stp;
                out.phi = f;
                out.dphi = g;
                out.status = LineStatus::approximate;
                return out;
            }
            if (stage == 1 && f <= ftest && g >= stage_switch) stage = 2;
        }
        if (out.evals >= params.max_evals) break;

        if (!finite) {
            bad = std::min(bad, stp);
            stp = stx + 0.5 * (stp - stx);
            if (stp == stx) break;
            continue;
        }

        const double ftest = phi0 + stp * ftest_slope;
        const double evaluated = stp;
        bool moved;
        if (stage == 1 && f <= fx && f > ftest) {
            // Until a step both decreases enough and has an upward slope, interpolate on
            // the modified function phi(alpha) - c1 alpha phi'(0).
            double fm = f - stp * ftest_slope;
            double fxm = fx - stx * ftest_slope;
            double fym = fy - sty * ftest_slope;
            double gm = g - ftest_slope;
            double gxm = gx - ftest_slope;
            double gym = gy - ftest_slope;
            moved =
                safeguarded_step(stx, fxm, gxm, sty, fym, gym, stp, fm, gm, brackt, stmin, stmax);
            fx = fxm + stx * ftest_slope;
            fy = fym + sty * ftest_slope;
            gx = gxm + ftest_slope;
            gy = gym + ftest_slope;
        } else {
            moved = safeguarded_step(stx, fx, gx, sty, fy, gy, stp, f, g, brackt, stmin, stmax);
        }
        if (moved && stx == evaluated) {
            keep();
            best_f = f;
            best_g = g;
        }

        if (brackt) {
            // Bisect when two trials have not shrunk the bracket enough.
            if (std::fabs(sty - stx) >= shrink_needed * width1) stp = stx + 0.5 * (sty - stx);
            width1 = width;
            width = std::fabs(sty - stx);
            stmin = std::min(stx, sty);
            stmax = std::max(stx, sty);
        } else {
            stmin = stp + extrap_lower * (stp - stx);
            stmax = stp + extrap_upper * (stp - stx);
        }
        stp = std::max(stp, stpmin);
        stp = std::min(stp, stpmax);
        if (stp >= bad) stp = stx + 0.5 * (bad - stx);

        // The bracket has collapsed to rounding: nothing better can be found.
        if (brackt && (stp <= stmin || stp >= stmax || stmax - stmin <= params.xtol * stmax)) break;
        // Pinned at the largest step with the value still falling: take it.
        if (evaluated == stpmax && stp == stpmax) break;
    }

    if (stx > 0.0 && best_f < phi0) {
        out.alpha = stx;
        out.phi = best_f;
        out.dphi = best_g;
        out.status = LineStatus::decrease;
    } else {
        out.status = LineStatus::failed;
    }
    return out;
}

}  // namespace Tavilon::optim
