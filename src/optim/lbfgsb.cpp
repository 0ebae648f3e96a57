/*
 * Minimises a smooth function subject to per-variable box bounds with a limited-memory
 * quasi-Newton model. Each pass of minimize_lbfgsb finds a generalised Cauchy point along the
 * projected steepest-descent path (cauchy_point), refines it over the variables still free there
 * (subspace_min), and runs a Wolfe line search along the resulting direction with every trial
 * point clipped into the box. Accepted steps feed curvature pairs to Memory, which keeps the
 * compact-form middle matrix M in step with the pairs; Evaluator supplies values and gradients and
 * counts the calls. When the model direction is not downhill, or the search fails once, the memory
 * is cleared and the pass repeated with the identity model before the run stops.
 * inverse_model_product applies the inverse model to a vector from pairs laid out as the result
 * stores them.
 */
#include "tavilon/optim/lbfgsb.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "tavilon/optim/line_search.hpp"

#include "dot.hpp"
#include "tavilon/shared/format.hpp"

namespace Tavilon::optim {

namespace {

// Serves two purposes below: the floor factor for the Cauchy-point second derivative and the
// threshold for accepting a curvature pair.
constexpr double eps = std::numeric_limits<double>::epsilon();

// Status texts handed to the result builder; each return path of minimize_lbfgsb passes exactly
// one of them.
const char* const msg_pgtol = "CONVERGENCE: NORM OF PROJECTED GRADIENT <= PGTOL";
const char* const msg_ftol = "CONVERGENCE: RELATIVE REDUCTION OF F <= FACTR*EPSMCH";
const char* const msg_maxfun = "STOP: TOTAL NO. OF F,G EVALUATIONS EXCEEDS LIMIT";
const char* const msg_maxiter = "STOP: TOTAL NO. OF ITERATIONS REACHED LIMIT";
const char* const msg_abnormal =
    "ABNORMAL: the line search finds no decrease of f, even from the Cauchy point of the "
    "identity model";
const char* const msg_start = "The objective or its gradient is not finite at x0.";
const char* const msg_callback = "Stopped by the callback.";

// A NaN v comes out as NaN, because both comparisons are false and std::max and std::min then
// return their first argument.
double clip(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Solves A z = b in place (b becomes z) for a dense k x k row-major A, by Gaussian elimination
// with partial pivoting (the first row with the largest |pivot|). A is overwritten. Returns
// false when a pivot is 0 or not finite.
bool dense_solve(std::vector<double>& A, std::vector<double>& b, std::size_t k) {
    for (std::size_t c = 0; c < k; ++c) {
        std::size_t piv = c;
        for (std::size_t r = c + 1; r < k; ++r)
            if (std::fabs(A[r * k + c]) > std::fabs(A[piv * k + c])) piv = r;
        // Written as a negated comparison so that a NaN pivot is rejected as well as a zero one.
        if (!(std::fabs(A[piv * k + c]) > 0.0) || !std::isfinite(A[piv * k + c])) return false;
        if (piv != c) {
            for (std::size_t j = 0; j < k; ++j) std::swap(A[c * k + j], A[piv * k + j]);
            std::swap(b[c], b[piv]);
        }
        for (std::size_t r = c + 1; r < k; ++r) {
            const double l = A[r * k + c] / A[c * k + c];
            // A zero multiplier leaves row r unchanged, so its update is skipped.
            if (l == 0.0) continue;
            for (std::size_t j = c; j < k; ++j) A[r * k + j] = A[r * k + j] - l * A[c * k + j];
            b[r] = b[r] - l * b[c];
        }
    }
    // Back substitution from the last row up; the c-- > 0 form stops after c = 0 without unsigned
    // wrap-around, and k = 0 does nothing and returns true.
    for (std::size_t c = k; c-- > 0;) {
        double s = b[c];
        for (std::size_t j = c + 1; j < k; ++j) s = s - A[c * k + j] * b[j];
        b[c] = s / A[c * k + c];
    }
    return true;
}

// The limited memory: pairs oldest first, theta, and M = K^-1 for the middle matrix
// K = [[-D, L^T], [L, theta S^T S]] of the compact form B = theta I - W M W^T, W = [Y, theta S].
struct Memory {
    // n is the length of every stored vector and m the most pairs kept; both must be set before
    // add, and minimize_lbfgsb sets them right after construction.
    std::size_t n = 0, m = 0;
    std::vector<std::vector<double>> S, Y;
    double theta = 1.0;
    std::vector<double> M;  // (2k) x (2k), k = S.size()

    std::size_t k() const { return S.size(); }
    // Row i of W: w[j] = Y_j[i] for j < k, theta S_j[i] for the next k.
    void w_row(std::size_t i, double* w) const {
        const std::size_t kk = k();
        for (std::size_t j = 0; j < kk; ++j) w[j] = Y[j][i];
        for (std::size_t j = 0; j < kk; ++j) w[kk + j] = theta * S[j][i];
    }
    // out = M v (2k).
    void times_M(const double* v, double* out) const {
        const std::size_t t = 2 * k();
        for (std::size_t r = 0; r < t; ++r) out[r] = dot(&M[r * t], v, t);
    }
    void clear() {
        S.clear();
        Y.clear();
        theta = 1.0;
        M.clear();
    }
    // Adds a pair and rebuilds M; false (and the pair dropped) if K is singular.
    bool add(const std::vector<double>& s, const std::vector<double>& y, double sy, double yy) {
        // When full, the oldest pair is dropped so that at most m pairs remain; m >= 1 is enforced
        // by check_lbfgsb_options before minimize_lbfgsb builds the memory.
        if (S.size() == m) {
            S.erase(S.begin());
            Y.erase(Y.begin());
        }
        S.push_back(s);
        Y.push_back(y);
        // theta = y.y / s.y scales the identity part of the model; minimize_lbfgsb only adds pairs
        // whose s.y exceeds eps times -g.s, which keeps it positive.
        theta = yy / sy;
        // On failure the new pair and theta stay in S, Y and theta while M is left partly filled;
        // minimize_lbfgsb then clears the whole memory.
        return rebuild();
    }
    // Builds K in four k x k blocks: top-left diagonal -s_i.y_i, strictly lower L_ij = s_i.y_j (i
    // > j) placed bottom-left with its transpose top-right, and bottom-right theta S^T S. M = K^-1
    // is then found one column at a time by solving K x = e_c. Example with one pair: K =
    // diag(-s.y, theta s.s), so M = diag(-1/s.y, 1/(theta s.s)).
    bool rebuild() {
        const std::size_t kk = k(), t = 2 * kk;
        std::vector<double> K(t * t, 0.0);
        for (std::size_t i = 0; i < kk; ++i) {
            K[i * t + i] = -dot(S[i].data(), Y[i].data(), n);
            for (std::size_t j = 0; j < i; ++j) {
                const double l = dot(S[i].data(), Y[j].data(), n);  // L_ij, i > j
                K[(kk + i) * t + j] = l;
                K[j * t + kk + i] = l;
            }
            for (std::size_t j = 0; j <= i; ++j) {
                const double ss = theta * dot(S[i].data(), S[j].data(), n);
                K[(kk + i) * t + kk + j] = ss;
                K[(kk + j) * t + kk + i] = ss;
            }
        }
        M.assign(t * t, 0.0);
        std::vector<double> A, col(t);
        for (std::size_t c = 0; c < t; ++c) {
            // dense_solve overwrites its matrix, so each column starts again from a fresh copy of
            // K.
            A = K;
            std::fill(col.begin(), col.end(), 0.0);
            col[c] = 1.0;
            if (!dense_solve(A, col, t)) return false;
            for (std::size_t r = 0; r < t; ++r) M[r * t + c] = col[r];
        }
        return true;
    }
};

// Counts calls; gradient from the user's jac, fun_jac, or forward differences in the box.
class Evaluator {
  public:
    // Keeps references to the problem and both bound vectors, which must outlive the evaluator;
    // minimize_lbfgsb's parameters do.
    Evaluator(const Problem& p, std::size_t n, const std::vector<double>& lo,
              const std::vector<double>& hi, double step)
        : p_(p), n_(n), lo_(lo), hi_(hi), step_(step), scratch_(n) {}

    // Prefers fun_jac, then fun with jac, then forward differences. nfev counts every objective
    // call, each difference probe included, so a difference gradient costs n + 1; njev counts only
    // calls that produce a user gradient.
    double value_grad(const double* x, double* g) {
        ++nfev;
        if (p_.fun_jac) {
            ++njev;
            return p_.fun_jac(x, g);
        }
        const double f = p_.fun(x);
        if (p_.jac) {
            ++njev;
            p_.jac(x, g);
            return f;
        }
        double* xs = scratch_.data();
        std::copy(x, x + n_, xs);
        for (std::size_t i = 0; i < n_; ++i) {
            const double xi = x[i];
            // Backwards when the forward step would leave the box (and the backward one not).
            double h = step_;
            // Example: hi = 1, lo = 0, x = 0.9999, step = 1e-3 gives h = -1e-3. When neither
            // direction fits, the forward probe is kept and evaluates outside the box.
            if (xi + h > hi_[i] && xi - h >= lo_[i]) h = -h;
            xs[i] = xi + h;
            // Dividing by the step actually represented, xs[i] - xi, rather than h, removes the
            // rounding made in forming xi + h.
            const double taken = xs[i] - xi;
            ++nfev;
            g[i] = (p_.fun(xs) - f) / taken;
            xs[i] = xi;
        }
        return f;
    }

    // Public so the result builder can read both counts directly.
    std::size_t nfev = 0, njev = 0;

  private:
    const Problem& p_;
    std::size_t n_;
    const std::vector<double>& lo_;
    const std::vector<double>& hi_;
    double step_;
    std::vector<double> scratch_;
};

// Infinity norm of the gradient projected on the box: a component pushing x toward a bound is
// capped by the distance left, so a variable sitting on that bound contributes 0. Example: x = hi
// with g < 0 gives max(0, g) = 0. Empty vectors give 0.
double projected_gradient_norm(const std::vector<double>& x, const std::vector<double>& g,
                               const std::vector<double>& lo, const std::vector<double>& hi) {
    double m = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double gi = g[i];
        if (gi < 0.0)
            gi = std::max(x[i] - hi[i], gi);
        else
            gi = std::min(x[i] - lo[i], gi);
        m = std::max(m, std::fabs(gi));
    }
    return m;
}

// The generalised Cauchy point xc of the model along x - t g projected on the box, and
// c = W^T (xc - x). Returns whether each variable is free at xc (strictly inside its bounds).
void cauchy_point(const Memory& mem, const std::vector<double>& x, const std::vector<double>& g,
                  const std::vector<double>& lo, const std::vector<double>& hi,
                  std::vector<double>& xc, std::vector<double>& c, std::vector<char>& free) {
    const std::size_t n = x.size(), t2 = 2 * mem.k();
    const double theta = mem.theta;
    // tb[i] is the t at which x - t g meets the bound it moves toward; it stays INFINITY when g[i]
    // is 0 or that bound is infinite.
    std::vector<double> d(n, 0.0), tb(n, INFINITY);
    std::vector<std::pair<double, std::size_t>> breaks;
    xc = x;
    for (std::size_t i = 0; i < n; ++i) {
        if (g[i] < 0.0)
            tb[i] = hi[i] == INFINITY ? INFINITY : (x[i] - hi[i]) / g[i];
        else if (g[i] > 0.0)
            tb[i] = lo[i] == -INFINITY ? INFINITY : (x[i] - lo[i]) / g[i];
        // A variable already on the bound it would move toward has tb = 0 and gets no direction,
        // so it never moves along the path.
        if (tb[i] > 0.0 && g[i] != 0.0) d[i] = -g[i];
        // Only finite breakpoints are sorted; variables that never reach a bound are handled after
        // the search.
        if (d[i] != 0.0 && tb[i] < INFINITY) breaks.emplace_back(tb[i], i);
    }
    // Ascending t, ties broken by ascending variable index through pair comparison.
    std::sort(breaks.begin(), breaks.end());
    std::vector<double> p(t2, 0.0), w(t2), Mv(t2), Mc(t2);
    c.assign(t2, 0.0);
    // p = W^T d, summed over i ascending.
    for (std::size_t i = 0; i < n; ++i) {
        if (d[i] == 0.0) continue;
        mem.w_row(i, w.data());
        for (std::size_t j = 0; j < t2; ++j) p[j] = p[j] + w[j] * d[i];
    }
    // fp is the model's slope at t = 0, g.d, which equals -d.d because d = -g wherever it is
    // nonzero.
    double fp = -dot(d.data(), d.data(), n);
    mem.times_M(p.data(), Mv.data());
    // fpp = d^T B d = theta d.d - p^T M p, the model's curvature along d with B = theta I - W M
    // W^T.
    double fpp = -theta * fp - dot(p.data(), Mv.data(), t2);
    const double fpp0 = fpp;
    // The quadratic's minimiser on the current segment, measured from t_old; a non-positive
    // curvature makes it 0, which ends the search at the segment start.
    double dt_min = fpp > 0.0 ? -fp / fpp : 0.0;
    double t_old = 0.0;
    std::size_t next = 0;
    // Walks the segments in breakpoint order and stops once the slope is no longer negative or no
    // breakpoints remain.
    while (next < breaks.size() && fp < 0.0) {
        const double tj = breaks[next].first;
        const std::size_t b = breaks[next].second;
        const double dt = tj - t_old;
        // The minimiser lies inside this segment, so variable b stays off its bound and the walk
        // ends.
        if (dt_min < dt) break;
        ++next;
        // Variable b reaches its bound.
        xc[b] = d[b] > 0.0 ? hi[b] : lo[b];
        const double zb = xc[b] - x[b];
        // c accumulates W^T (xc - x) segment by segment, adding dt times the W^T d of that
        // segment.
        for (std::size_t j = 0; j < t2; ++j) c[j] = c[j] + dt * p[j];
        const double gb = g[b];
        mem.w_row(b, w.data());
        mem.times_M(c.data(), Mc.data());
        mem.times_M(p.data(), Mv.data());
        const double wMc = dot(w.data(), Mc.data(), t2);
        const double wMp = dot(w.data(), Mv.data(), t2);
        mem.times_M(w.data(), Mc.data());
        const double wMw = dot(w.data(), Mc.data(), t2);
        // Slope and curvature updated for the next segment, where variable b is held at its bound
        // and drops out of d.
        fp = fp + dt * fpp + gb * gb + theta * gb * zb - gb * wMc;
        fpp = fpp - theta * gb * gb - 2.0 * gb * wMp - gb * gb * wMw;
        // Rounding may leave fpp tiny or negative: keep it at a fraction of its start.
        fpp = std::max(eps * fpp0, fpp);
        // Adding g_b w removes b's term -g_b w from p = W^T d, matching d[b] = 0 on the next line.
        for (std::size_t j = 0; j < t2; ++j) p[j] = p[j] + gb * w[j];
        d[b] = 0.0;
        dt_min = fpp > 0.0 ? -fp / fpp : 0.0;
        t_old = tj;
    }
    // Guards against a negative minimiser from rounding, so t_end never falls below t_old.
    dt_min = std::max(dt_min, 0.0);
    const double t_end = t_old + dt_min;
    // Variables whose breakpoints were not reached move to t_end, clipped in case rounding pushes
    // them past their bound.
    for (std::size_t k = next; k < breaks.size(); ++k) {
        const std::size_t i = breaks[k].second;
        xc[i] = clip(x[i] + t_end * d[i], lo[i], hi[i]);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (d[i] != 0.0 && tb[i] == INFINITY) xc[i] = x[i] + t_end * d[i];
    // Adds the last partial segment, so c matches the xc just formed.
    for (std::size_t j = 0; j < t2; ++j) c[j] = c[j] + dt_min * p[j];
    free.assign(n, 0);
    // Variables on a bound at xc are fixed for subspace_min; a variable with lo == hi is never
    // free.
    for (std::size_t i = 0; i < n; ++i) free[i] = xc[i] > lo[i] && xc[i] < hi[i];
}

// Minimises the model over the variables free at xc and returns x_bar in the box.
void subspace_min(const Memory& mem, const std::vector<double>& x, const std::vector<double>& g,
                  const std::vector<double>& lo, const std::vector<double>& hi,
                  const std::vector<double>& xc, const std::vector<double>& c,
                  const std::vector<char>& free, std::vector<double>& xbar) {
    const std::size_t n = x.size(), t2 = 2 * mem.k();
    const double theta = mem.theta;
    xbar = xc;
    if (t2 == 0) return;
    std::vector<double> Mc(t2), w(t2), v(t2, 0.0), Mv(t2), A(t2 * t2, 0.0), r(n, 0.0);
    mem.times_M(c.data(), Mc.data());
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!free[i]) continue;
        any = true;
        mem.w_row(i, w.data());
        // r is the model's reduced gradient at xc, g + theta (xc - x) - W M c, restricted to the
        // free variables.
        r[i] = g[i] + theta * (xc[i] - x[i]) - dot(w.data(), Mc.data(), t2);
        for (std::size_t j = 0; j < t2; ++j) v[j] = v[j] + w[j] * r[i];
        // A accumulates W_F^T W_F, the Gram matrix of the free rows of W.
        for (std::size_t a = 0; a < t2; ++a)
            for (std::size_t b = 0; b < t2; ++b) A[a * t2 + b] = A[a * t2 + b] + w[a] * w[b];
    }
    // Nothing free: xc is already the whole answer.
    if (!any) return;
    mem.times_M(v.data(), Mv.data());
    // N = I - (1/theta) M A.
    std::vector<double> N(t2 * t2), col(t2), MA(t2);
    for (std::size_t b = 0; b < t2; ++b) {
        for (std::size_t a = 0; a < t2; ++a) col[a] = A[a * t2 + b];
        mem.times_M(col.data(), MA.data());
        for (std::size_t a = 0; a < t2; ++a)
            N[a * t2 + b] = (a == b ? 1.0 : 0.0) - MA[a] / theta;
    }
    // Solves N v' = M v, the middle solve of the Sherman-Morrison-Woodbury inverse of the reduced
    // model; a singular or non-finite N leaves xbar at xc.
    if (!dense_solve(N, Mv, t2)) return;
    // d_i = -r_i / theta - (W_i . v') / theta^2; then the largest step <= 1 inside the box.
    std::vector<double> d(n, 0.0);
    // alpha is the largest fraction of d, at most 1, that keeps xc + alpha d inside the box; xc is
    // inside already, so every ratio is non-negative.
    double alpha = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!free[i]) continue;
        mem.w_row(i, w.data());
        d[i] = -r[i] / theta - dot(w.data(), Mv.data(), t2) / (theta * theta);
        if (d[i] > 0.0 && hi[i] < INFINITY)
            alpha = std::min(alpha, (hi[i] - xc[i]) / d[i]);
        else if (d[i] < 0.0 && lo[i] > -INFINITY)
            alpha = std::min(alpha, (lo[i] - xc[i]) / d[i]);
    }
    // The full step projected on the box, kept when it still goes downhill from x (Morales
    // and Nocedal's amendment); otherwise the step cut back to the box.
    double slope = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (free[i]) xbar[i] = clip(xc[i] + d[i], lo[i], hi[i]);
        slope += (xbar[i] - x[i]) * g[i];
    }
    // A negative directional derivative at x keeps the projected full step; otherwise the cut-back
    // step below replaces it.
    if (slope < 0.0) return;
    for (std::size_t i = 0; i < n; ++i)
        if (free[i]) xbar[i] = clip(xc[i] + alpha * d[i], lo[i], hi[i]);
}

}  // namespace

// Rejects bad options before any work; the negated comparisons also reject NaN tolerances.
void check_lbfgsb_options(const BoundedOptions& o) {
    if (o.memory < 1) throw std::invalid_argument("maxcor must be at least 1; got 0");
    if (!(o.ftol >= 0.0)) throw std::invalid_argument("ftol must be non-negative; got " + number(o.ftol));
    if (!(o.pgtol >= 0.0)) throw std::invalid_argument("gtol must be non-negative; got " + number(o.pgtol));
    if (!(o.fd_step > 0.0 && std::isfinite(o.fd_step)))
        throw std::invalid_argument("eps must be positive and finite; got " + number(o.fd_step));
    if (o.maxls < 1) throw std::invalid_argument("maxls must be at least 1; got 0");
}

// Two-loop recursion computing H v for the inverse model with initial matrix I / theta. s and y
// hold pairs back to back, oldest first, each n long, as minimize_lbfgsb returns them. pairs = 0
// gives v / theta. Example with n = 1, s = 1, y = 2, theta = 2: alpha = v / 2, q = 0, beta = 0,
// out = v / 2 = (s / y) v.
void inverse_model_product(std::size_t n, std::size_t pairs, const double* s, const double* y,
                           double theta, const double* v, double* out) {
    std::vector<double> q(v, v + n), alpha(pairs), sy(pairs);
    for (std::size_t i = pairs; i-- > 0;) {
        const double* si = s + i * n;
        const double* yi = y + i * n;
        sy[i] = dot(si, yi, n);
        alpha[i] = dot(si, q.data(), n) / sy[i];
        for (std::size_t j = 0; j < n; ++j) q[j] = q[j] - alpha[i] * yi[j];
    }
    for (std::size_t j = 0; j < n; ++j) q[j] = q[j] / theta;
    for (std::size_t i = 0; i < pairs; ++i) {
        const double* si = s + i * n;
        const double* yi = y + i * n;
        const double beta = dot(yi, q.data(), n) / sy[i];
        for (std::size_t j = 0; j < n; ++j) q[j] = q[j] + (alpha[i] - beta) * si[j];
    }
    std::copy(q.begin(), q.end(), out);
}

// x is taken by value and clipped into the box before the first evaluation, so every point
// evaluated by the solver's own steps lies in the box.
BoundedResult minimize_lbfgsb(const Problem& problem, std::vector<double> x,
                               const std::vector<double>& lo, const std::vector<double>& hi,
                               const BoundedOptions& o) {
    check_lbfgsb_options(o);
    const std::size_t n = x.size();
    if (lo.size() != n || hi.size() != n)
        throw std::invalid_argument("bounds must have one pair per variable");
    for (std::size_t i = 0; i < n; ++i) {
        // NaN bounds and lo > hi are rejected; lo == hi is allowed and fixes the variable.
        if (std::isnan(lo[i]) || std::isnan(hi[i]) || lo[i] > hi[i])
            throw std::invalid_argument("bounds must satisfy lower <= upper; variable " +
                                        std::to_string(i) + " has " + number(lo[i]) + " > " +
                                        number(hi[i]));
        x[i] = clip(x[i], lo[i], hi[i]);
    }
    Evaluator ev(problem, n, lo, hi, o.fd_step);
    Memory mem;
    mem.n = n;
    mem.m = o.memory;
    std::vector<double> g(n), xc, c, xbar, d(n), xt(n), gt(n), xb(n), gb(n), s(n), y(n);
    std::vector<char> free;
    BoundedResult r;
    // The evaluation at the clipped start point; its value and gradient seed the first iteration.
    double f = ev.value_grad(x.data(), g.data());
    // Builds the result from the current state. It flattens the pairs oldest first, in the layout
    // inverse_model_product reads, and moves x and g out, so each return path calls it once, as
    // its last step.
    auto result = [&](Status st, const char* message) {
        r.pairs = mem.k();
        for (std::size_t i = 0; i < r.pairs; ++i) {
            r.s.insert(r.s.end(), mem.S[i].begin(), mem.S[i].end());
            r.y.insert(r.y.end(), mem.Y[i].begin(), mem.Y[i].end());
        }
        r.theta = mem.theta;
        r.x = std::move(x);
        r.fun = f;
        r.jac = std::move(g);
        r.nfev = ev.nfev;
        r.njev = ev.njev;
        r.status = st;
        r.success = st == Status::success;
        r.message = message;
        return std::move(r);
    };
    auto all_finite = [&](const std::vector<double>& v) {
        for (double e : v)
            if (!std::isfinite(e)) return false;
        return true;
    };
    // A start point with non-finite value or gradient ends the run before any step.
    if (!std::isfinite(f) || !all_finite(g)) return result(Status::not_finite, msg_start);
    // Already stationary on the box: returns success without an iteration.
    if (projected_gradient_norm(x, g, lo, hi) <= o.pgtol) return result(Status::success, msg_pgtol);

    // Set after a failed line search clears the memory; a second failure in a row then ends the
    // run.
    bool retried = false;
    for (;;) {
        // Both limits are checked before each iteration; nfev includes finite-difference probes,
        // so the function limit can end a run early.
        if (r.nit >= o.maxiter) return result(Status::max_iterations, msg_maxiter);
        if (ev.nfev >= o.maxfun) return result(Status::max_iterations, msg_maxfun);
        cauchy_point(mem, x, g, lo, hi, xc, c, free);
        subspace_min(mem, x, g, lo, hi, xc, c, free, xbar);
        for (std::size_t i = 0; i < n; ++i) d[i] = xbar[i] - x[i];
        const double dphi0 = dot(g.data(), d.data(), n);
        // fresh means no pairs, so the model is theta I; theta is 1 after a clear.
        const bool fresh = mem.k() == 0;
        // A direction that is not downhill, NaN included: with no memory the run stalls, otherwise
        // the memory is dropped and the pass repeated without counting an iteration.
        if (!(dphi0 < 0.0)) {
            if (fresh) return result(Status::stalled, msg_abnormal);
            mem.clear();
            continue;
        }
        // The longest step along d inside the box (x_bar is at step 1).
        double amax = INFINITY;
        for (std::size_t i = 0; i < n; ++i) {
            if (d[i] > 0.0 && hi[i] < INFINITY)
                amax = std::min(amax, (hi[i] - x[i]) / d[i]);
            else if (d[i] < 0.0 && lo[i] > -INFINITY)
                amax = std::min(amax, (lo[i] - x[i]) / d[i]);
        }
        // At least 1, so the search can reach x_bar, and at most 1e10 when no bound limits the
        // direction.
        amax = std::max(1.0, std::min(amax, 1e10));
        const double dnorm = std::sqrt(dot(d.data(), d.data(), n));
        // The very first step is scaled to unit length in x. Example: |d| = 20 gives alpha0 =
        // 0.05, unless amax is smaller.
        const double alpha0 = fresh && r.nit == 0 ? std::min(1.0 / dnorm, amax) : 1.0;
        WolfeParams wp;
        wp.c1 = 1e-3;
        wp.c2 = 0.9;
        wp.max_evals = o.maxls;
        wp.xtol = 0.1;
        // Trial points are projected on the box, while the slope is taken along the unprojected d.
        auto phi = [&](double alpha, double& dphi) {
            for (std::size_t i = 0; i < n; ++i) xt[i] = clip(x[i] + alpha * d[i], lo[i], hi[i]);
            const double ft = ev.value_grad(xt.data(), gt.data());
            dphi = dot(gt.data(), d.data(), n);
            return ft;
        };
        // Moves the latest trial point and its gradient into xb and gb, where the step and
        // curvature pair are read from after the search.
        auto keep = [&]() {
            std::swap(xt, xb);
            std::swap(gt, gb);
        };
        const LineResult ls =
            wolfe_search(wp, f, dphi0, alpha0, amax, LineFunction(phi), KeepBest(keep));
        // The search failing with the identity model, or straight after a reset, stalls the run;
        // otherwise the memory is reset once and the pass repeated.
        if (ls.status == LineStatus::failed) {
            if (fresh || retried) return result(Status::stalled, msg_abnormal);
            mem.clear();
            retried = true;
            continue;
        }
        retried = false;
        // The curvature pair is formed from the point the search kept, which can differ from x +
        // alpha d where clipping acted.
        double sy = 0.0, yy = 0.0, gs = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            s[i] = xb[i] - x[i];
            y[i] = gb[i] - g[i];
            sy += s[i] * y[i];
            yy += y[i] * y[i];
            gs += g[i] * s[i];
        }
        const double f_old = f;
        // Swaps hand the new point to x and g, and leave xb and gb as scratch for the next search.
        std::swap(x, xb);
        std::swap(g, gb);
        // ls.phi is taken as the value at the point kept in xb.
        f = ls.phi;
        ++r.nit;
        // The pair is kept when its curvature is clearly positive against the decrease along
        // s (not against y.y, which badly scaled variables make huge).
        if (sy > eps * -gs && !mem.add(s, y, sy, yy)) mem.clear();
        // The callback sees the state after the step; returning true ends the run.
        if (problem.callback &&
            problem.callback(Iterate{r.nit, n, x.data(), f, g.data()}))
            return result(Status::callback, msg_callback);
        if (projected_gradient_norm(x, g, lo, hi) <= o.pgtol)
            return result(Status::success, msg_pgtol);
        // Relative decrease with a denominator of at least 1. Example: f_old = 100, f = 99.99999
        // gives 1e-7, which ends the run when ftol >= 1e-7.
        if ((f_old - f) / std::max({std::fabs(f_old), std::fabs(f), 1.0}) <= o.ftol)
            return result(Status::success, msg_ftol);
    }
}

}  // namespace Tavilon::optim
