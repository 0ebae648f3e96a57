/*
 * Solves nonlinear least-squares problems, minimising 0.5 times the sum of rho(f_i^2) over
 * optional bounds, with two methods that share Runner for residual calls, finite-difference
 * Jacobians and robust losses. least_squares validates its inputs and dispatches to run_lm (no
 * bounds, m >= n, linear loss) or run_trf (the reflective trust-region method, the only one
 * accepting bounds). Each iteration scales the Jacobian, takes its SVD by Householder QR followed
 * by one-sided Jacobi (qr_svd), and solves the trust-region subproblem on it (solve_trust_region).
 * A step is kept or the radius shrunk by comparing the actual reduction against the model's
 * predicted one, and finish packages the final state with a mask of active bounds.
 */
#include "tavilon/optim/least_squares.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "dot.hpp"
#include "tavilon/shared/column_groups.hpp"

namespace Tavilon::optim {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Euclidean norm, summed after scaling by the power of two of the largest magnitude, so it
// neither overflows nor underflows; NaN when an entry is NaN.
double norm2(const double* x, std::size_t n) {
    double big = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(x[i]);
        // a != a holds only for NaN, which is returned at once.
        if (a != a) return a;
        if (a > big) big = a;
    }
    // All zeros give 0, and an infinite entry gives infinity without scaling.
    if (big == 0.0 || big == kInf) return big;
    int e = 0;
    // frexp gives big = mant * 2^e with mant in [0.5, 1), so every scaled entry has magnitude
    // below 1 and scaling by a power of two adds no rounding. Example: big = 12 gives e = 4 and
    // down = 1/16.
    std::frexp(big, &e);
    const double down = std::ldexp(1.0, -e);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = x[i] * down;
        s += t * t;
    }
    return std::sqrt(s) * std::ldexp(1.0, e);
}

double norm2(const std::vector<double>& x) { return norm2(x.data(), x.size()); }

// Largest magnitude; NaN propagates as in norm2, and n = 0 gives 0.
double norm_inf(const double* x, std::size_t n) {
    double big = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(x[i]);
        if (a != a) return a;
        if (a > big) big = a;
    }
    return big;
}

bool all_finite(const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// The SVD of a scaled Jacobian and the residual in its left singular basis.
struct Svd {
    std::vector<double> s;   // n, descending
    std::vector<double> v;   // n x n row-major; column j belongs to s[j]
    std::vector<double> uf;  // U^T w for s_j > 0, else 0
    std::vector<double> b, vc, w;  // work: columns of the triangle, of V, the rotated rhs
};

// Householder QR in place of the column-major rows x n matrix a (rows >= n), applied to w too.
void householder(std::size_t rows, std::size_t n, double* a, double* w) {
    // Column-major storage: column k starts at a + k * rows, so x points at the diagonal entry and
    // the len entries below it.
    for (std::size_t k = 0; k < n; ++k) {
        double* x = a + k * rows + k;
        const std::size_t len = rows - k;
        const double alpha = x[0];
        const double xnorm = norm2(x, len);
        // A zero column needs no reflection and is left as it is.
        if (xnorm == 0.0) continue;
        // beta takes the sign opposite to alpha, so alpha - beta adds magnitudes and cannot
        // cancel.
        const double beta = -std::copysign(xnorm, alpha);
        const double tau = (beta - alpha) / beta;
        const double scal = 1.0 / (alpha - beta);
        // The Householder vector is stored below the diagonal with its implicit leading 1, and the
        // diagonal gets R's entry beta. Example: column (3, 4) gives beta = -5, tau = 1.6, stored
        // vector (1, 0.5).
        for (std::size_t i = 1; i < len; ++i) x[i] *= scal;
        x[0] = beta;
        // Applies I - tau v v^T to c, with v = (1, x[1..len-1]).
        auto apply = [&](double* c) {
            double t = c[0];
            for (std::size_t i = 1; i < len; ++i) t += x[i] * c[i];
            const double tw = tau * t;
            c[0] -= tw;
            for (std::size_t i = 1; i < len; ++i) c[i] -= x[i] * tw;
        };
        // Only the columns right of k still need the reflection; w, when given, becomes Q^T w.
        for (std::size_t j = k + 1; j < n; ++j) apply(a + j * rows + k);
        if (w != nullptr) apply(w + k);
    }
}

// One-sided Jacobi on the k x n column-major b: rotates pairs of columns (and of V) until
// every pair is orthogonal to working precision.
void jacobi(std::size_t k, std::size_t n, double* b, double* v) {
    // V starts as the identity and accumulates every rotation, so b always equals the input times
    // V.
    for (std::size_t i = 0; i < n * n; ++i) v[i] = 0.0;
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
    // At most 80 sweeps; a sweep without any rotation ends the loop early.
    for (int sweep = 0; sweep < 80; ++sweep) {
        bool rotated = false;
        for (std::size_t p = 0; p + 1 < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) {
                double* bp = b + p * k;
                double* bq = b + q * k;
                const double alpha = dot(bp, bp, k);
                const double beta = dot(bq, bq, k);
                const double gamma = dot(bp, bq, k);
                // Columns already orthogonal relative to their norms are skipped.
                if (gamma == 0.0 || std::fabs(gamma) <= kEps * std::sqrt(alpha) * std::sqrt(beta))
                    continue;
                rotated = true;
                // Picks the rotation that zeroes the pair's inner product; t is the
                // smaller-magnitude root of t^2 + 2 zeta t - 1 = 0.
                const double zeta = (beta - alpha) / (2.0 * gamma);
                const double az = std::fabs(zeta);
                // For huge zeta, az * az would overflow; t is then approximately 1 / (2 zeta).
                const double t = az > 1e150 ? 0.5 / zeta
                                            : std::copysign(1.0, zeta) / (az + std::sqrt(1.0 + az * az));
                const double c = 1.0 / std::sqrt(1.0 + t * t);
                const double s = c * t;
                for (std::size_t i = 0; i < k; ++i) {
                    const double x = bp[i], y = bq[i];
                    bp[i] = c * x - s * y;
                    bq[i] = s * x + c * y;
                }
                double* vp = v + p * n;
                double* vq = v + q * n;
                for (std::size_t i = 0; i < n; ++i) {
                    const double x = vp[i], y = vq[i];
                    vp[i] = c * x - s * y;
                    vq[i] = s * x + c * y;
                }
            }
        }
        if (!rotated) break;
    }
}

// SVD of the column-major rows x n matrix a (overwritten) with rhs w (rows, overwritten):
// QR first when rows >= n, then Jacobi on the triangle (or on a itself when it is wide).
void qr_svd(std::size_t rows, std::size_t n, double* a, double* w, Svd& out) {
    // k is the column length Jacobi works on: rows for a wide matrix, n after QR.
    std::size_t k = rows;
    double* cols = a;
    if (rows >= n) {
        householder(rows, n, a, w);
        k = n;
        // Copies the upper triangle R into an n x n column-major block with zeros below the
        // diagonal.
        out.b.assign(n * n, 0.0);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i <= j; ++i) out.b[j * n + i] = a[j * rows + i];
        cols = out.b.data();
    }
    out.vc.resize(n * n);
    jacobi(k, n, cols, out.vc.data());
    std::vector<double> norms(n);
    std::vector<std::size_t> order(n);
    for (std::size_t j = 0; j < n; ++j) {
        // After Jacobi the columns are orthogonal, so their norms are the singular values and each
        // normalised column is a left singular vector.
        norms[j] = norm2(cols + j * k, k);
        order[j] = j;
    }
    // Descending norm; stable_sort keeps equal values in column order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return norms[x] > norms[y]; });
    out.s.resize(n);
    out.v.resize(n * n);
    out.uf.resize(n);
    // Singular values at rounding level of the largest are taken as zero (with their part of
    // the residual): the directions they stand for are noise.
    const double cut = kEps * static_cast<double>(std::max(rows, n)) * norms[order[0]];
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t o = order[j];
        if (norms[o] <= cut) norms[o] = 0.0;
        out.s[j] = norms[o];
        // Reorders V's columns to match s and turns them into row-major storage.
        for (std::size_t i = 0; i < n; ++i) out.v[i * n + j] = out.vc[o * n + i];
        if (w == nullptr || norms[o] == 0.0) {
            out.uf[j] = 0.0;
        } else {
            // uf_j = u_j^T w with u_j the normalised column. After QR only w's first n entries
            // enter; the rest of Q^T w lies outside J's range.
            out.uf[j] = dot(cols + o * k, w, k) / norms[o];
        }
    }
}

// The trust-region subproblem min |J p + f| subject to |p| <= delta on the SVD, by a
// safeguarded Newton iteration on alpha in (J^T J + alpha I) p = -J^T f. Returns alpha.
double solve_trust_region(std::size_t n, std::size_t m, const Svd& d, double delta,
                          double alpha, double rtol, bool to_boundary, double* p,
                          bool min_norm_first = false) {
    std::vector<double> suf(n), q(n);
    // suf_j = s_j uf_j are the components of J^T f in the V basis, since J^T f = V S U^T f.
    for (std::size_t j = 0; j < n; ++j) suf[j] = d.s[j] * d.uf[j];
    // Maps coefficients in the V basis back to a step, p = -V c.
    auto back = [&](const std::vector<double>& c) {
        for (std::size_t i = 0; i < n; ++i) {
            double t = 0.0;
            for (std::size_t j = 0; j < n; ++j) t += d.v[i * n + j] * c[j];
            p[i] = -t;
        }
    };
    const double suf_norm = norm2(suf);
    // A zero gradient gives the zero step and alpha 0.
    if (suf_norm == 0.0) {
        for (std::size_t i = 0; i < n; ++i) p[i] = 0.0;
        return 0.0;
    }
    // Full rank when there are at least n rows and the smallest singular value clears eps * m
    // times the largest.
    const bool full_rank = m >= n && d.s[n - 1] > kEps * static_cast<double>(m) * d.s[0];
    // phi(a) = |p(a)| - delta with p_j = suf_j / (s_j^2 + a); dphi is its derivative, always
    // negative, so phi decreases in a.
    auto phi = [&](double a, double& dphi) {
        for (std::size_t j = 0; j < n; ++j) q[j] = suf[j] / (d.s[j] * d.s[j] + a);
        const double pn = norm2(q);
        double t = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double den = d.s[j] * d.s[j] + a;
            t += suf[j] * suf[j] / (den * den * den);
        }
        dphi = -t / pn;
        return pn - delta;
    };
    if (full_rank || min_norm_first) {
        // The (minimum-norm) Gauss-Newton step, when it fits.
        for (std::size_t j = 0; j < n; ++j) q[j] = d.s[j] > 0.0 ? d.uf[j] / d.s[j] : 0.0;
        if (norm2(q) <= delta) {
            back(q);
            return 0.0;
        }
    }
    // |p(a)| <= |suf| / a, so this alpha already gives a step inside the region and bounds the
    // root from above.
    double upper = suf_norm / delta;
    double lower = 0.0;
    if (full_rank) {
        double dphi = 0.0;
        const double f0 = phi(0.0, dphi);
        // phi is convex in a, so a Newton step from a = 0 cannot pass the root and gives a lower
        // bound.
        lower = -f0 / dphi;
    }
    if (!full_rank && alpha == 0.0) alpha = std::max(0.001 * upper, std::sqrt(lower * upper));
    for (int it = 0; it < 10; ++it) {
        // Resets an alpha outside the bracket to the geometric mean of its ends, or to 0.001 upper
        // when the lower end is 0.
        if (alpha < lower || alpha > upper) alpha = std::max(0.001 * upper, std::sqrt(lower * upper));
        double dphi = 0.0;
        const double f = phi(alpha, dphi);
        if (f < 0.0) upper = alpha;
        const double ratio = f / dphi;
        lower = std::max(lower, alpha - ratio);
        // Scales the Newton step phi/dphi by |p|/delta, which is Newton's step on 1/|p| = 1/delta,
        // a nearly linear function of a.
        alpha -= (f + delta) * ratio / delta;
        // Stops once |p| is within rtol * delta of the radius; otherwise ten updates at most.
        if (std::fabs(f) < rtol * delta) break;
    }
    // The last Newton update may overshoot below the root's lower bound (even below 0).
    if (alpha < lower) alpha = lower;
    for (std::size_t j = 0; j < n; ++j) q[j] = suf[j] / (d.s[j] * d.s[j] + alpha);
    back(q);
    // The caller can ask for the step stretched or shrunk to exactly length delta.
    if (to_boundary) {
        const double pn = norm2(p, n);
        if (pn > 0.0) {
            const double scale = delta / pn;
            for (std::size_t i = 0; i < n; ++i) p[i] *= scale;
        }
    }
    return alpha;
}

// Maps the status codes the solvers return to their messages; finish marks positive codes as
// success.
const char* message_of(int status) {
    switch (status) {
        case -2: return "The Jacobian is not finite at the current point.";
        case 0: return "The maximum number of function evaluations is exceeded.";
        case 1: return "`gtol` termination condition is satisfied.";
        case 2: return "`ftol` termination condition is satisfied.";
        case 3: return "`xtol` termination condition is satisfied.";
        case 4: return "Both `ftol` and `xtol` termination conditions are satisfied.";
        default: return "Unknown status.";
    }
}

// The state shared by both methods: the user's functions, counts, the loss.
class Runner {
  public:
    // bounded_ is set only when some bound is finite, so all-infinite bounds count as unbounded.
    // When lb is given, ub is read too; least_squares has already checked that both have n
    // entries.
    Runner(const LeastSquaresProblem& p, const LeastSquaresOptions& o)
        : pr_(p), o_(o), m_(p.m), n_(p.n), bounded_(false) {
        if (!o.lb.empty()) {
            for (std::size_t i = 0; i < n_; ++i)
                if (o.lb[i] != -kInf || o.ub[i] != kInf) bounded_ = true;
        }
        // One buffer for rho, rho' and rho'', each m long, in that order.
        rho_.resize(3 * m_);
        z_.resize(m_);
        ftmp_.resize(m_);
        ftmp2_.resize(m_);
        xtmp_.resize(n_);
        // Grouped differences apply only without a user Jacobian. Since j rises, each group's
        // column list comes out ascending.
        if (!o.sparsity_start.empty() && !pr_.jac) {
            std::size_t count = 0;
            const std::vector<std::size_t> group =
                column_groups(m_, n_, o.sparsity_start.data(), o.sparsity_rows.data(), count);
            members_.resize(count);
            for (std::size_t j = 0; j < n_; ++j) members_[group[j]].push_back(j);
            xtmp2_.resize(n_);
            steps_.resize(n_);
        }
    }

    // Absent bounds read as infinite, so the code below needs no separate unbounded case.
    double lb(std::size_t i) const { return o_.lb.empty() ? -kInf : o_.lb[i]; }
    double ub(std::size_t i) const { return o_.ub.empty() ? kInf : o_.ub[i]; }
    bool bounded() const { return bounded_; }

    // Only calls made through here count in nfev; the difference probes in jac and grouped_jac
    // call pr_.fun directly.
    void fun(const double* x, double* f) {
        pr_.fun(x, f);
        ++nfev;
    }

    // Column j's difference points: forward, x1 = x_j + h (h turned round, or cut to the box,
    // when x_j + h leaves it); central, x_j - h then x_j + h, or x_j + h then x_j + 2h on one
    // side when a bound is nearer than h.
    struct Step {
        double x1, x2 = 0.0;
        bool one_sided = false;
    };
    Step step(std::size_t j, double xj, double rel) const {
        // h has the sign of xj and scales with max(1, |xj|). Example: xj = -3, rel = 1e-8 gives h
        // = -3e-8; xj = 0 gives +rel.
        double h = rel * (xj >= 0.0 ? 1.0 : -1.0) * std::max(1.0, std::fabs(xj));
        const double lo = xj - lb(j), up = ub(j) - xj;
        if (!o_.central) {
            const double xh = xj + h;
            // A forward point outside the box is flipped when |h| fits on the side with more room
            // (the side it left has less); otherwise h becomes the whole larger distance.
            if (xh < lb(j) || xh > ub(j)) {
                if (std::fabs(h) <= std::max(lo, up))
                    h = -h;
                else
                    h = up >= lo ? up : -lo;
            }
            return {xj + h};
        }
        bool one_sided = false;
        const double ah = std::fabs(h);
        // Central differences need |h| of room on both sides. Otherwise a one-sided step goes
        // toward the roomier side, at most half its room so x + 2h stays inside, and switches back
        // to central with h equal to the smaller distance when that is at least |h|. Example:
        // distances 1e-9 below and 1 above, |h| = 1e-8, give points x + 1e-8 and x + 2e-8.
        if (!(lo >= ah && up >= ah)) {
            one_sided = true;
            h = up >= lo ? std::min(ah, 0.5 * up) : -std::min(ah, 0.5 * lo);
            const double min_dist = std::min(up, lo);
            if (std::fabs(h) <= min_dist) {
                h = min_dist;
                one_sided = false;
            }
        }
        if (one_sided) return {xj + h, xj + 2.0 * h, true};
        return {xj - h, xj + h, false};
    }

    // Row i's entry of a column from fun's values at its difference points (f0 at x, f1 at
    // x1, f2 at x2), dx the column's step as represented.
    double difference(const Step& st, double f0, double f1, double f2, double dx) const {
        // dx is h for forward, 2h for one-sided (x2 - xj) and 2h for central (x2 - x1), so each
        // formula below is the usual difference quotient.
        if (!o_.central) return (f1 - f0) / dx;
        return st.one_sided ? (-3.0 * f0 + 4.0 * f1 - f2) / dx : (f2 - f1) / dx;
    }
    double step_size(const Step& st, double xj) const {
        if (!o_.central) return st.x1 - xj;
        return st.one_sided ? st.x2 - xj : st.x2 - st.x1;
    }

    // The differences of a sparse pattern: one call of fun per group of columns (two for
    // central differences), groups in ascending order; each column's rows read off that call.
    bool grouped_jac(const double* x, const double* f, double* J, double rel) {
        // Entries outside the pattern stay zero.
        std::fill(J, J + m_ * n_, 0.0);
        // Two scratch points, one per difference point; each column is reset right after its rows
        // are read, so the next group starts from x.
        std::copy(x, x + n_, xtmp_.begin());
        std::copy(x, x + n_, xtmp2_.begin());
        for (const std::vector<std::size_t>& group : members_) {
            for (std::size_t j : group) {
                steps_[j] = step(j, x[j], rel);
                xtmp_[j] = steps_[j].x1;
                xtmp2_[j] = steps_[j].x2;
            }
            pr_.fun(xtmp_.data(), ftmp_.data());
            // For forward differences ftmp2_ is never refreshed, and difference ignores f2 there.
            if (o_.central) pr_.fun(xtmp2_.data(), ftmp2_.data());
            for (std::size_t j : group) {
                const Step& st = steps_[j];
                const double dx = step_size(st, x[j]);
                for (std::size_t k = o_.sparsity_start[j]; k < o_.sparsity_start[j + 1]; ++k) {
                    const std::size_t i = o_.sparsity_rows[k];
                    J[i * n_ + j] = difference(st, f[i], ftmp_[i], ftmp2_[i], dx);
                }
                xtmp_[j] = x[j];
                xtmp2_[j] = x[j];
            }
        }
        return all_finite(J, m_ * n_);
    }

    // The Jacobian at x (residuals f there), m x n row-major into J. False when not finite.
    bool jac(const double* x, const double* f, double* J) {
        // njev counts every Jacobian, finite-difference ones included.
        ++njev;
        if (pr_.jac) {
            pr_.jac(x, J);
            return all_finite(J, m_ * n_);
        }
        // Default relative steps: cbrt(eps), about 6e-6, for central and sqrt(eps), about 1.5e-8,
        // for forward differences.
        const double rel = o_.rel_step > 0.0 ? o_.rel_step
                                             : (o_.central ? std::cbrt(kEps) : std::sqrt(kEps));
        if (!members_.empty()) return grouped_jac(x, f, J, rel);
        std::copy(x, x + n_, xtmp_.begin());
        // The dense path costs n calls, or 2n for central, one column at a time.
        for (std::size_t j = 0; j < n_; ++j) {
            const double xj = x[j];
            const Step st = step(j, xj, rel);
            xtmp_[j] = st.x1;
            pr_.fun(xtmp_.data(), ftmp_.data());
            if (o_.central) {
                xtmp_[j] = st.x2;
                pr_.fun(xtmp_.data(), ftmp2_.data());
            }
            const double dx = step_size(st, xj);
            for (std::size_t i = 0; i < m_; ++i)
                J[i * n_ + j] = difference(st, f[i], ftmp_[i], ftmp2_[i], dx);
            xtmp_[j] = xj;
        }
        return all_finite(J, m_ * n_);
    }

    // rho, rho', rho'' of the loss at the residuals f (scaled back by f_scale); the cost.
    double loss(const double* f) {
        // The linear loss fills no rho arrays; scale_for_loss then returns at once.
        if (o_.loss == Loss::linear) return 0.5 * dot(f, f, m_);
        const double fs = o_.f_scale;
        for (std::size_t i = 0; i < m_; ++i) {
            // z_i = (f_i / f_scale)^2 is the argument of every loss.
            const double t = f[i] / fs;
            z_[i] = t * t;
        }
        double* r0 = rho_.data();
        double* r1 = r0 + m_;
        double* r2 = r1 + m_;
        switch (o_.loss) {
            case Loss::soft_l1:
                for (std::size_t i = 0; i < m_; ++i) {
                    const double t = 1.0 + z_[i], st = std::sqrt(t);
                    r0[i] = 2.0 * (st - 1.0);
                    r1[i] = 1.0 / st;
                    r2[i] = -0.5 / (t * st);
                }
                break;
            case Loss::huber:
                for (std::size_t i = 0; i < m_; ++i) {
                    const double z = z_[i];
                    if (z <= 1.0) {
                        r0[i] = z;
                        r1[i] = 1.0;
                        r2[i] = 0.0;
                    } else {
                        const double sz = std::sqrt(z);
                        r0[i] = 2.0 * sz - 1.0;
                        r1[i] = 1.0 / sz;
                        r2[i] = -0.5 / (z * sz);
                    }
                }
                break;
            case Loss::cauchy:
                for (std::size_t i = 0; i < m_; ++i) {
                    const double t = 1.0 + z_[i];
                    r0[i] = std::log1p(z_[i]);
                    r1[i] = 1.0 / t;
                    r2[i] = -1.0 / (t * t);
                }
                break;
            case Loss::arctan:
                for (std::size_t i = 0; i < m_; ++i) {
                    const double z = z_[i], t = 1.0 + z * z;
                    r0[i] = std::atan(z);
                    r1[i] = 1.0 / t;
                    r2[i] = -2.0 * z / (t * t);
                }
                break;
            default:
                // A callable loss gets z_ and the rho_ buffer laid out as rho, rho', rho''.
                pr_.loss(z_.data(), rho_.data());
                break;
        }
        // Turns the unit-scale loss into f_scale^2 rho(z): the value scales by f_scale^2, rho'
        // with respect to f^2 stays, and rho'' picks up 1 / f_scale^2. Example: f_scale = 2
        // multiplies rho by 4 and divides rho'' by 4.
        const double f2 = fs * fs;
        double c = 0.0;
        for (std::size_t i = 0; i < m_; ++i) {
            r0[i] *= f2;
            r2[i] /= f2;
            c += r0[i];
        }
        return 0.5 * c;
    }

    // After loss(f): f and the rows of J scaled so that J^T f is the loss's gradient.
    void scale_for_loss(double* f, double* J) {
        if (o_.loss == Loss::linear) return;
        const double* r1 = rho_.data() + m_;
        const double* r2 = r1 + m_;
        for (std::size_t i = 0; i < m_; ++i) {
            // s = rho' + 2 rho'' f^2 is the loss's curvature factor, floored at eps so its root
            // stays real and nonzero. Scaling J by sqrt(s) and f by rho'/sqrt(s) keeps J^T f equal
            // to the loss gradient. Example: huber with z <= 1 has s = 1 and changes nothing.
            double s = r1[i] + 2.0 * r2[i] * f[i] * f[i];
            if (s < kEps) s = kEps;
            s = std::sqrt(s);
            f[i] *= r1[i] / s;
            for (std::size_t j = 0; j < n_; ++j) J[i * n_ + j] *= s;
        }
    }

    std::size_t nfev = 0, njev = 0;

  private:
    const LeastSquaresProblem& pr_;
    const LeastSquaresOptions& o_;
    std::size_t m_, n_;
    bool bounded_;
    std::vector<double> rho_, z_, ftmp_, ftmp2_, xtmp_, xtmp2_;
    std::vector<std::vector<std::size_t>> members_;  // sparse pattern: each group's columns, ascending
    std::vector<Step> steps_;                        // and each column's difference points
};

// J^T f, each component summed in ascending row.
void gradient(std::size_t m, std::size_t n, const double* J, const double* f, double* g) {
    for (std::size_t j = 0; j < n; ++j) g[j] = 0.0;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) g[j] += J[i * n + j] * f[i];
}

// 0.5 (|f|^2 - |g|^2) as 0.5 sum (f_i - g_i)(f_i + g_i): near a minimum the two squared
// norms agree in nearly all their digits, and their difference would be rounding noise,
// while f_i - g_i is exact there.
double reduction(std::size_t m, const double* f, const double* g) {
    double s = 0.0;
    for (std::size_t i = 0; i < m; ++i) s += (f[i] - g[i]) * (f[i] + g[i]);
    return 0.5 * s;
}

// Column norms of J, at least old (the running maximum) and 1 where zero.
void column_norms(std::size_t m, std::size_t n, const double* J, std::vector<double>& out,
                  bool keep_max) {
    std::vector<double> col(m);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < m; ++i) col[i] = J[i * n + j];
        double c = norm2(col);
        // A zero column gets norm 1, so dividing by it is always defined.
        if (c == 0.0) c = 1.0;
        out[j] = keep_max ? std::max(out[j], c) : c;
    }
}

// Returns 4, 2 or 3 as message_of reads them, or -1 to go on; the f test also needs ratio > 0.25.
int check_termination(double dF, double F, double dx_norm, double x_norm, double ratio,
                      double ftol, double xtol) {
    const bool f_ok = dF < ftol * F && ratio > 0.25;
    const bool x_ok = dx_norm < xtol * (xtol + x_norm);
    if (f_ok && x_ok) return 4;
    if (f_ok) return 2;
    if (x_ok) return 3;
    return -1;
}

// active is -1 at the lower bound, 1 at the upper and 0 otherwise. With rtol 0 only points on or
// past a bound count; otherwise nearness within rtol times max(1, |bound|), and near both the
// nearer bound wins. Example: lo = 0, up = 1, rtol = 1e-10, x = 5e-11 gives -1.
void find_active(std::size_t n, const double* x, const Runner& r, double rtol, int* active) {
    for (std::size_t i = 0; i < n; ++i) {
        active[i] = 0;
        const double lo = r.lb(i), up = r.ub(i);
        if (rtol == 0.0) {
            if (x[i] <= lo) active[i] = -1;
            else if (x[i] >= up) active[i] = 1;
            continue;
        }
        const double ld = x[i] - lo, ud = up - x[i];
        const double lt = rtol * std::max(1.0, std::fabs(lo));
        const double ut = rtol * std::max(1.0, std::fabs(up));
        if (std::isfinite(lo) && ld <= std::min(lt, ud))
            active[i] = -1;
        else if (std::isfinite(up) && ud <= std::min(ut, ld))
            active[i] = 1;
    }
}

// Moves x strictly inside the bounds: by rstep relative to a bound it sits on, or to the next
// representable number when rstep is 0.
void make_strictly_feasible(std::size_t n, double* x, const Runner& r, double rstep) {
    std::vector<int> active(n);
    find_active(n, x, r, rstep, active.data());
    for (std::size_t i = 0; i < n; ++i) {
        const double lo = r.lb(i), up = r.ub(i);
        if (active[i] == -1)
            x[i] = rstep == 0.0 ? std::nextafter(lo, up) : lo + rstep * std::max(1.0, std::fabs(lo));
        else if (active[i] == 1)
            x[i] = rstep == 0.0 ? std::nextafter(up, lo) : up - rstep * std::max(1.0, std::fabs(up));
        // A box too narrow for the nudge falls back to its midpoint. Example: lo = 0, up = 1e-12,
        // rstep = 1e-10 gives 5e-13.
        if (x[i] < lo || x[i] > up) x[i] = 0.5 * (lo + up);
    }
}

// The smallest step t >= 0 along s from x to a bound, and which components reach it (the
// sign of s there).
double step_to_bound(std::size_t n, const double* x, const double* s, const Runner& r,
                     int* hits) {
    double best = kInf;
    std::vector<double> steps(n, kInf);
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] == 0.0) continue;
        // Of the two ratios the one for the bound s points toward is non-negative and the other
        // non-positive, so max picks the former; infinite bounds give infinite steps.
        steps[i] = std::max((r.lb(i) - x[i]) / s[i], (r.ub(i) - x[i]) / s[i]);
        best = std::min(best, steps[i]);
    }
    // Components tie only at exactly equal steps; with s all zero best is infinite and every hit
    // is 0.
    if (hits != nullptr)
        for (std::size_t i = 0; i < n; ++i)
            hits[i] = steps[i] == best ? (s[i] > 0.0 ? 1 : (s[i] < 0.0 ? -1 : 0)) : 0;
    return best;
}

// The larger root t of |x + t s| = delta.
double to_trust_boundary(std::size_t n, const double* x, const double* s, double delta) {
    const double a = dot(s, s, n), b = dot(x, s, n), c = dot(x, x, n) - delta * delta;
    // |x + t s|^2 = a t^2 + 2 b t + (x.x), so this half-b discriminant serves.
    const double d = std::sqrt(b * b - a * c);
    // Stable form of the quadratic formula: the roots are q/a and c/q, with no subtraction of
    // close numbers. With x inside the region c < 0, the roots have opposite signs and the
    // positive one is returned.
    const double q = -(b + std::copysign(d, b));
    const double t1 = q / a, t2 = c / q;
    return std::max(t1, t2);
}

// The quadratic model along one line, written for the trust-region reflective step.
struct Quadratic {
    std::size_t m, n;
    const double* J;     // m x n row-major (already scaled)
    const double* g;     // n
    const double* diag;  // n, or null
    std::vector<double> u, v;

    // Stores J s in out and returns |J s|^2.
    double jdot(const double* s, std::vector<double>& out) {
        out.assign(m, 0.0);
        for (std::size_t i = 0; i < m; ++i) {
            double t = 0.0;
            for (std::size_t j = 0; j < n; ++j) t += J[i * n + j] * s[j];
            out[i] = t;
        }
        return dot(out.data(), out.data(), m);
    }
    double diag_dot(const double* a, const double* b) const {
        double t = 0.0;
        for (std::size_t j = 0; j < n; ++j) t += a[j] * diag[j] * b[j];
        return t;
    }
    // 0.5 s^T (J^T J + diag) s + g^T s
    double value(const double* s) {
        double q = jdot(s, v);
        if (diag != nullptr) q += diag_dot(s, s);
        return 0.5 * q + dot(s, g, n);
    }
    // Coefficients of q(t) = a t^2 + b t + c for the point s0 + t s.
    void line(const double* s, const double* s0, double& a, double& b, double& c) {
        a = jdot(s, v);
        if (diag != nullptr) a += diag_dot(s, s);
        a *= 0.5;
        b = dot(g, s, n);
        c = 0.0;
        if (s0 != nullptr) {
            const double uu = jdot(s0, u);
            b += dot(u.data(), v.data(), m);
            c = 0.5 * uu + dot(g, s0, n);
            if (diag != nullptr) {
                b += diag_dot(s0, s);
                c += 0.5 * diag_dot(s0, s0);
            }
        }
    }
};

// The minimum of a t^2 + b t + c over [lo, hi]: t and the value.
std::pair<double, double> minimize_1d(double a, double b, double lo, double hi, double c) {
    double ts[3] = {lo, hi, 0.0};
    int nt = 2;
    if (a != 0.0) {
        const double e = -0.5 * b / a;
        if (lo < e && e < hi) ts[nt++] = e;
    }
    double bt = ts[0], bv = ts[0] * (a * ts[0] + b) + c;
    for (int i = 1; i < nt; ++i) {
        const double v = ts[i] * (a * ts[i] + b) + c;
        if (v < bv) {
            bv = v;
            bt = ts[i];
        }
    }
    return {bt, bv};
}

// The active mask uses xtol as its tolerance and stays all zero without bounds.
LeastSquaresResult finish(Runner& r, std::size_t m, std::size_t n, std::vector<double> x,
                          double cost, std::vector<double> f_true, std::vector<double> J,
                          std::vector<double> g, double g_norm, int status, double xtol) {
    LeastSquaresResult res;
    res.active_mask.assign(n, 0);
    if (r.bounded()) find_active(n, x.data(), r, xtol, res.active_mask.data());
    res.x = std::move(x);
    res.cost = cost;
    res.fun = std::move(f_true);
    res.jac = std::move(J);
    res.grad = std::move(g);
    res.optimality = g_norm;
    res.nfev = r.nfev;
    res.njev = r.njev;
    res.status = status;
    res.success = status > 0;
    res.message = message_of(status);
    (void)m;
    return res;
}

LeastSquaresResult run_trf(Runner& r, std::size_t m, std::size_t n, std::vector<double> x,
                           const LeastSquaresOptions& o) {
    const bool bounded = r.bounded();
    // A max_nfev of 0 means 100 n evaluations.
    const std::size_t max_nfev = o.max_nfev > 0 ? o.max_nfev : 100 * n;
    // The reflective method works strictly inside the box, so the start moves 1e-10 (relative) off
    // any bound it sits on.
    if (bounded) make_strictly_feasible(n, x.data(), r, 1e-10);

    // f_true holds the raw residuals and f the loss-scaled ones used with J.
    std::vector<double> f_true(m), f(m), J(m * n), g(n);
    r.fun(x.data(), f_true.data());
    if (!all_finite(f_true.data(), m))
        throw std::domain_error("Residuals are not finite in the initial point.");
    double cost = r.loss(f_true.data());
    f = f_true;
    // A non-finite first Jacobian ends the run with status -2, a zero gradient and infinite
    // optimality.
    if (!r.jac(x.data(), f_true.data(), J.data()))
        return finish(r, m, n, x, cost, f_true, J, std::vector<double>(n, 0.0), kInf, -2,
                      o.xtol);
    r.scale_for_loss(f.data(), J.data());
    gradient(m, n, J.data(), f.data(), g.data());

    std::vector<double> scale(n), scale_inv(n);
    // With jac_scale the column norms scale the variables, and are later kept as a running
    // maximum.
    if (o.jac_scale) {
        column_norms(m, n, J.data(), scale_inv, false);
    } else {
        for (std::size_t j = 0; j < n; ++j) scale_inv[j] = o.x_scale.empty() ? 1.0 : 1.0 / o.x_scale[j];
    }
    for (std::size_t j = 0; j < n; ++j) scale[j] = 1.0 / scale_inv[j];

    std::vector<double> v(n, 1.0), dv(n, 0.0);
    // v_j is the distance to the bound that the negative gradient points at, and dv_j the
    // derivative of v_j with respect to x_j; unbounded problems and directions with no finite
    // bound keep v = 1, dv = 0.
    auto cl_scaling = [&]() {
        for (std::size_t j = 0; j < n; ++j) {
            v[j] = 1.0;
            dv[j] = 0.0;
            if (!bounded) continue;
            if (g[j] < 0.0 && std::isfinite(r.ub(j))) {
                v[j] = r.ub(j) - x[j];
                dv[j] = -1.0;
            } else if (g[j] > 0.0 && std::isfinite(r.lb(j))) {
                v[j] = x[j] - r.lb(j);
                dv[j] = 1.0;
            }
        }
    };
    cl_scaling();
    std::vector<double> w(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (dv[j] != 0.0) v[j] *= scale_inv[j];
        // The initial radius is the length of x in scaled variables; x = 0 gives radius 1.
        w[j] = x[j] * scale_inv[j] / std::sqrt(v[j]);
    }
    double delta = norm2(w);
    if (delta == 0.0) delta = 1.0;

    // Bounded problems append n rows carrying the diagonal term of the model.
    const std::size_t rows = bounded ? m + n : m;
    std::vector<double> a(rows * n), rhs(rows), jh(m * n), d(n), diag_h(n), g_h(n);
    std::vector<double> p(n), p_h(n), step(n), step_h(n), x_new(n), f_new(m), fl_new(m);
    std::vector<double> r_h(n), rr(n), ag_h(n), ag(n), x_on(n);
    std::vector<int> hits(n);
    Svd svd;
    double alpha = 0.0;
    double g_norm = 0.0;
    int status = -1;

    for (;;) {
        cl_scaling();
        // v times g vanishes at a point that is optimal for the box, so its largest magnitude is
        // the optimality measure.
        for (std::size_t j = 0; j < n; ++j) w[j] = g[j] * v[j];
        g_norm = norm_inf(w.data(), n);
        if (g_norm < o.gtol) status = 1;
        // Stops when status is set or evaluations have reached max_nfev.
        if (status != -1 || r.nfev == max_nfev) break;

        for (std::size_t j = 0; j < n; ++j) {
            if (dv[j] != 0.0) v[j] *= scale_inv[j];
            // Steps are taken in hat variables with x_step = d * p_h.
            d[j] = std::sqrt(v[j]) * scale[j];
            // dv_j has g_j's sign wherever it is nonzero, so diag_h is non-negative and its square
            // root below is real.
            diag_h[j] = g[j] * dv[j] * scale[j];
            g_h[j] = d[j] * g[j];
        }
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) jh[i * n + j] = J[i * n + j] * d[j];
        // Column-major augmented matrix [J_h; diag(sqrt(diag_h))] and rhs [f; 0].
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t i = 0; i < m; ++i) a[j * rows + i] = jh[i * n + j];
            if (bounded)
                for (std::size_t i = 0; i < n; ++i) a[j * rows + m + i] = i == j ? std::sqrt(diag_h[j]) : 0.0;
        }
        std::copy(f.begin(), f.end(), rhs.begin());
        for (std::size_t i = m; i < rows; ++i) rhs[i] = 0.0;
        qr_svd(rows, n, a.data(), rhs.data(), svd);

        Quadratic quad{m, n, jh.data(), g_h.data(), bounded ? diag_h.data() : nullptr, {}, {}};
        // The fraction of a step kept short of a bound: at least 0.995, nearing 1 as the gradient
        // measure falls.
        const double theta = std::max(0.995, 1.0 - g_norm);
        double actual_reduction = -1.0;
        double cost_new = cost;
        double step_norm = 0.0;
        // Tries steps with a shrinking radius until the actual reduction is positive, a
        // termination test fires or evaluations run out.
        while (actual_reduction <= 0.0 && r.nfev < max_nfev) {
            // alpha carries over as the warm start for the Newton iteration on the subproblem.
            alpha = solve_trust_region(n, m, svd, delta, alpha, 0.01, true, p_h.data(), true);
            for (std::size_t j = 0; j < n; ++j) p[j] = d[j] * p_h[j];
            double predicted = 0.0;
            if (!bounded) {
                step_h = p_h;
                step = p;
                predicted = -quad.value(step_h.data());
                for (std::size_t j = 0; j < n; ++j) x_new[j] = x[j] + step[j];
            } else {
                // The best of: p cut back inside, its reflection, the scaled gradient step.
                for (std::size_t j = 0; j < n; ++j) x_new[j] = x[j] + p[j];
                bool inside = true;
                for (std::size_t j = 0; j < n; ++j)
                    if (x_new[j] < r.lb(j) || x_new[j] > r.ub(j)) inside = false;
                if (inside) {
                    step = p;
                    step_h = p_h;
                    predicted = -quad.value(p_h.data());
                } else {
                    // p_stride is the fraction of p that reaches the first bound; the components
                    // hitting it are reflected.
                    const double p_stride = step_to_bound(n, x.data(), p.data(), r, hits.data());
                    r_h = p_h;
                    for (std::size_t j = 0; j < n; ++j)
                        if (hits[j] != 0) r_h[j] = -r_h[j];
                    // rr is the reflected direction in x units, and p is cut back to the bound
                    // point x_on.
                    for (std::size_t j = 0; j < n; ++j) {
                        rr[j] = d[j] * r_h[j];
                        p[j] *= p_stride;
                        p_h[j] *= p_stride;
                        x_on[j] = x[j] + p[j];
                    }
                    const double to_tr = to_trust_boundary(n, p_h.data(), r_h.data(), delta);
                    const double to_bound = step_to_bound(n, x_on.data(), rr.data(), r, nullptr);
                    const double r_stride = std::min(to_bound, to_tr);
                    double rl = 0.0, ru = -1.0;
                    if (r_stride > 0.0) {
                        // The reflected leg starts at least (1 - theta) of the way past the bound
                        // point and ends theta of the way to the next bound, or at the radius.
                        rl = (1.0 - theta) * p_stride / r_stride;
                        ru = r_stride == to_bound ? theta * to_bound : to_tr;
                    }
                    double r_value = kInf;
                    // An empty range skips the reflected step, leaving its value infinite.
                    if (rl <= ru) {
                        double qa, qb, qc;
                        quad.line(r_h.data(), p_h.data(), qa, qb, qc);
                        const auto [t, val] = minimize_1d(qa, qb, rl, ru, qc);
                        r_value = val;
                        for (std::size_t j = 0; j < n; ++j) {
                            // r_h becomes the full step p_h + t r_h measured from x.
                            r_h[j] = r_h[j] * t + p_h[j];
                            rr[j] = r_h[j] * d[j];
                        }
                    }
                    // The cut-back step stops theta of the way to the bound, so it stays strictly
                    // inside.
                    for (std::size_t j = 0; j < n; ++j) {
                        p[j] *= theta;
                        p_h[j] *= theta;
                    }
                    const double p_value = quad.value(p_h.data());
                    for (std::size_t j = 0; j < n; ++j) {
                        ag_h[j] = -g_h[j];
                        ag[j] = d[j] * ag_h[j];
                    }
                    // The gradient step is limited by the radius and by theta times the distance
                    // to the first bound.
                    const double ag_tr = delta / norm2(ag_h);
                    const double ag_bound = step_to_bound(n, x.data(), ag.data(), r, nullptr);
                    const double ag_max = ag_bound < ag_tr ? theta * ag_bound : ag_tr;
                    double qa, qb, qc;
                    quad.line(ag_h.data(), nullptr, qa, qb, qc);
                    // Starting at the origin, the line's constant term is 0.
                    const auto [ag_t, ag_value] = minimize_1d(qa, qb, 0.0, ag_max, 0.0);
                    for (std::size_t j = 0; j < n; ++j) {
                        ag_h[j] *= ag_t;
                        ag[j] *= ag_t;
                    }
                    // The smallest model value wins; ties fall through to the gradient step.
                    if (p_value < r_value && p_value < ag_value) {
                        step = p;
                        step_h = p_h;
                        predicted = -p_value;
                    } else if (r_value < p_value && r_value < ag_value) {
                        step = rr;
                        step_h = r_h;
                        predicted = -r_value;
                    } else {
                        step = ag;
                        step_h = ag_h;
                        predicted = -ag_value;
                    }
                }
                for (std::size_t j = 0; j < n; ++j) x_new[j] = x[j] + step[j];
                // Strictly inside: a point on a bound goes to the next number in.
                for (std::size_t j = 0; j < n; ++j) {
                    if (x_new[j] <= r.lb(j)) x_new[j] = std::nextafter(r.lb(j), r.ub(j));
                    else if (x_new[j] >= r.ub(j)) x_new[j] = std::nextafter(r.ub(j), r.lb(j));
                    if (x_new[j] < r.lb(j) || x_new[j] > r.ub(j)) x_new[j] = 0.5 * (r.lb(j) + r.ub(j));
                }
            }
            r.fun(x_new.data(), f_new.data());
            const double step_h_norm = norm2(step_h);
            // Non-finite residuals shrink the radius to a quarter of the tried step and try again;
            // the call still counts toward max_nfev.
            if (!all_finite(f_new.data(), m)) {
                delta = 0.25 * step_h_norm;
                continue;
            }
            cost_new = r.loss(f_new.data());
            // For the linear loss the reduction is formed from residual sums and differences to
            // keep its digits near a minimum.
            actual_reduction = o.loss == Loss::linear
                                   ? reduction(m, f_true.data(), f_new.data())
                                   : cost - cost_new;
            double ratio;
            if (predicted > 0.0)
                ratio = actual_reduction / predicted;
            else if (predicted == actual_reduction)  // both zero
                ratio = 1.0;
            else
                ratio = 0.0;
            double delta_new = delta;
            // Example: ratio 0.1 with a step of length 2 gives radius 0.5; a good ratio doubles
            // the radius only when the step nearly fills it.
            if (ratio < 0.25)
                delta_new = 0.25 * step_h_norm;
            else if (ratio > 0.75 && step_h_norm > 0.95 * delta)
                delta_new = 2.0 * delta;
            step_norm = norm2(step);
            // Runs before acceptance, so a step that does not lower the cost can still end the run
            // through the x test; it is not taken, since acceptance below needs a positive
            // reduction.
            status = check_termination(actual_reduction, cost, step_norm, norm2(x), ratio, o.ftol,
                                       o.xtol);
            if (status != -1) break;
            // Rescales the warm-start alpha for the new radius.
            alpha *= delta / delta_new;
            delta = delta_new;
        }
        if (actual_reduction > 0.0) {
            x = x_new;
            f_true = f_new;
            f = f_new;
            cost = cost_new;
            // A non-finite Jacobian at the new point ends the run with status -2, leaving x at
            // that point.
            if (!r.jac(x.data(), f_true.data(), J.data())) {
                status = -2;
                break;
            }
            r.scale_for_loss(f.data(), J.data());
            gradient(m, n, J.data(), f.data(), g.data());
            if (o.jac_scale) {
                column_norms(m, n, J.data(), scale_inv, true);
                for (std::size_t j = 0; j < n; ++j) scale[j] = 1.0 / scale_inv[j];
            }
        }
    }
    // The loop leaves status -1 only when evaluations ran out, reported as 0.
    if (status == -1) status = 0;
    return finish(r, m, n, std::move(x), cost, std::move(f_true), std::move(J), std::move(g),
                  g_norm, status, o.xtol);
}

// Levenberg-Marquardt as Moré's: the trust region |D p| <= delta, D from x_scale or the
// running maximum of the column norms; steps accepted when ratio >= 1e-4.
LeastSquaresResult run_lm(Runner& r, std::size_t m, std::size_t n, std::vector<double> x,
                          const LeastSquaresOptions& o) {
    // A max_nfev of 0 means 100 n evaluations.
    const std::size_t max_nfev = o.max_nfev > 0 ? o.max_nfev : 100 * n;
    std::vector<double> f(m), J(m * n), g(n), diag(n), acnorm(n);
    r.fun(x.data(), f.data());
    if (!all_finite(f.data(), m))
        throw std::domain_error("Residuals are not finite in the initial point.");
    double fnorm = norm2(f);
    std::vector<double> a(m * n), rhs(m), jh(m * n), q(n), p(n), x_new(n), f_new(m), dx(n);
    Svd svd;
    double par = 0.0, delta = 0.0, xnorm = 0.0;
    // The initial radius is 100 times the scaled length of x.
    const double factor = 100.0;
    int status = -1;
    bool first = true;
    // Records whether J matches the current x, so the result can carry a Jacobian of the final
    // point.
    bool j_current = false;
    double gnorm_inf = 0.0;

    for (;;) {
        if (!r.jac(x.data(), f.data(), J.data())) {
            status = -2;
            break;
        }
        j_current = true;
        column_norms(m, n, J.data(), acnorm, false);
        // The first pass sets the scaling from the column norms or x_scale and the radius from it;
        // a zero x gives radius 100.
        if (first) {
            for (std::size_t j = 0; j < n; ++j)
                diag[j] = o.jac_scale ? acnorm[j]
                                      : (o.x_scale.empty() ? 1.0 : 1.0 / o.x_scale[j]);
            for (std::size_t j = 0; j < n; ++j) dx[j] = diag[j] * x[j];
            xnorm = norm2(dx);
            delta = factor * xnorm;
            if (delta == 0.0) delta = factor;
        }
        gradient(m, n, J.data(), f.data(), g.data());
        gnorm_inf = norm_inf(g.data(), n);
        // Moré's gradient test: the largest cosine between f and a column of J.
        double gnorm = 0.0;
        if (fnorm != 0.0) {
            std::vector<double> col(m);
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t i = 0; i < m; ++i) col[i] = J[i * n + j];
                const double cn = norm2(col);
                // The largest |J_j^T f| / (|J_j| |f|), the cosine between f and column j; zero
                // columns are skipped.
                if (cn != 0.0) gnorm = std::max(gnorm, std::fabs(g[j] / fnorm) / cn);
            }
        }
        if (gnorm <= o.gtol) status = 1;
        if (status != -1) break;
        // After the first pass the scaling only grows, as the running maximum of column norms.
        if (o.jac_scale && !first)
            for (std::size_t j = 0; j < n; ++j) diag[j] = std::max(diag[j], acnorm[j]);

        // jh = J D^-1, so a step q in scaled variables is p = D^-1 q in x.
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) jh[i * n + j] = J[i * n + j] / diag[j];
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < m; ++i) a[j * m + i] = jh[i * n + j];
        rhs = f;
        qr_svd(m, n, a.data(), rhs.data(), svd);

        bool accepted = false;
        while (!accepted) {
            par = solve_trust_region(n, m, svd, delta, par, 0.1, false, q.data(), true);
            for (std::size_t j = 0; j < n; ++j) {
                p[j] = q[j] / diag[j];
                x_new[j] = x[j] + p[j];
            }
            const double pnorm = norm2(q);
            // On the first pass the radius is capped by the length of the first step.
            if (first) delta = std::min(delta, pnorm);
            r.fun(x_new.data(), f_new.data());
            j_current = false;
            double fnorm1 = norm2(f_new);
            if (!all_finite(f_new.data(), m)) fnorm1 = kInf;
            double actred = -1.0;
            // The reduction, 1 - (|f_new| / |f|)^2, is formed only when |f_new| < 10 |f|;
            // otherwise it stays -1, marking a failed step.
            if (0.1 * fnorm1 < fnorm) {
                actred = 2.0 * reduction(m, f.data(), f_new.data()) / fnorm / fnorm;
            }
            // |J p| from the SVD: |S V^T q|.
            std::vector<double> sv(n);
            for (std::size_t j = 0; j < n; ++j) {
                double t = 0.0;
                for (std::size_t i = 0; i < n; ++i) t += svd.v[i * n + j] * q[i];
                sv[j] = svd.s[j] * t;
            }
            // Both terms are relative to |f| and give the predicted reduction and the directional
            // derivative from |J p| and the damping term sqrt(par) |q|.
            const double temp1 = fnorm > 0.0 ? norm2(sv) / fnorm : 0.0;
            const double temp2 = fnorm > 0.0 ? std::sqrt(par) * pnorm / fnorm : 0.0;
            const double prered = temp1 * temp1 + temp2 * temp2 / 0.5;
            const double dirder = -(temp1 * temp1 + temp2 * temp2);
            const double ratio = prered != 0.0 ? actred / prered : 0.0;
            // A poor ratio shrinks the radius by a factor in [0.1, 0.5], chosen from the
            // directional derivative when the reduction is negative, and raises par by the same
            // factor.
            if (ratio <= 0.25) {
                double temp = actred >= 0.0 ? 0.5 : 0.5 * dirder / (dirder + 0.5 * actred);
                if (0.1 * fnorm1 >= fnorm || temp < 0.1) temp = 0.1;
                delta = temp * std::min(delta, pnorm / 0.1);
                par /= temp;
            } else if (par == 0.0 || ratio >= 0.75) {
                delta = pnorm / 0.5;
                par *= 0.5;
            }
            // The step is kept at ratio >= 1e-4, and the scaled length of x is updated with it.
            if (ratio >= 1e-4) {
                accepted = true;
                x = x_new;
                f = f_new;
                for (std::size_t j = 0; j < n; ++j) dx[j] = diag[j] * x[j];
                xnorm = norm2(dx);
                fnorm = fnorm1;
            }
            // The f test needs both the actual and predicted reductions within ftol; the x test
            // compares the radius with xtol times the scaled length of x.
            const bool f_ok = std::fabs(actred) <= o.ftol && prered <= o.ftol && 0.5 * ratio <= 1.0;
            const bool x_ok = delta <= o.xtol * xnorm;
            if (f_ok && x_ok) status = 4;
            else if (f_ok) status = 2;
            else if (x_ok) status = 3;
            if (status != -1) break;
            // Out of evaluations: status 0, ending both loops.
            if (r.nfev >= max_nfev) {
                status = 0;
                break;
            }
            // Tolerances below rounding: the same tests at eps, reported as the nearest one.
            if (std::fabs(actred) <= kEps && prered <= kEps && 0.5 * ratio <= 1.0) status = 2;
            else if (delta <= kEps * xnorm) status = 3;
            else if (gnorm <= kEps) status = 1;
            if (status != -1) break;
        }
        first = false;
        if (status != -1) break;
    }
    // When the last residual call was not followed by a Jacobian, one is computed so J and the
    // gradient belong to the returned x.
    if (status != -2 && !j_current) {
        if (!r.jac(x.data(), f.data(), J.data())) status = -2;
        gradient(m, n, J.data(), f.data(), g.data());
        gnorm_inf = norm_inf(g.data(), n);
    }
    // With the linear loss the cost is half the squared residual norm.
    const double cost = 0.5 * dot(f.data(), f.data(), m);
    return finish(r, m, n, std::move(x), cost, f, std::move(J), std::move(g), gnorm_inf, status,
                  o.xtol);
}

}  // namespace

// Copies the row-major m x n Jacobian to column-major and takes its SVD without a right-hand side,
// so uf is all zeros. s receives n values in descending order and v the n x n row-major right
// singular vectors, one column per value; m < n runs Jacobi on the matrix directly.
void jacobian_svd(std::size_t m, std::size_t n, const double* a, double* s, double* v) {
    std::vector<double> cm(m * n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < m; ++i) cm[j * m + i] = a[i * n + j];
    Svd out;
    qr_svd(m, n, cm.data(), nullptr, out);
    std::copy(out.s.begin(), out.s.end(), s);
    std::copy(out.v.begin(), out.v.end(), v);
}

LeastSquaresResult least_squares(const LeastSquaresProblem& problem, std::vector<double> x0,
                                 const LeastSquaresOptions& o) {
    const std::size_t m = problem.m, n = problem.n;
    if (n == 0) throw std::invalid_argument("x0 must have at least one element");
    if (x0.size() != n) throw std::invalid_argument("x0 must have n elements");
    if (m == 0) throw std::invalid_argument("there must be at least one residual");
    if (!problem.fun) throw std::invalid_argument("fun is required");
    if (!(o.ftol >= 0.0) || !(o.xtol >= 0.0) || !(o.gtol >= 0.0))
        throw std::invalid_argument("tolerances must be non-negative");
    // At least one tolerance must exceed machine epsilon, or no test could end the run.
    if (o.ftol < kEps && o.xtol < kEps && o.gtol < kEps)
        throw std::invalid_argument(
            "At least one of the tolerances must be higher than machine epsilon");
    if (!o.x_scale.empty()) {
        if (o.x_scale.size() != n) throw std::invalid_argument("x_scale must have n elements");
        for (double s : o.x_scale)
            if (!(s > 0.0) || !std::isfinite(s))
                throw std::invalid_argument(
                    "`x_scale` must be 'jac' or array_like with positive numbers.");
    }
    if (!(o.f_scale > 0.0) || !std::isfinite(o.f_scale))
        throw std::invalid_argument("`f_scale` must be positive.");
    if (o.loss == Loss::callable && !problem.loss)
        throw std::invalid_argument("a callable loss needs its function");
    // The pattern is column-compressed: n + 1 offsets from 0 to the number of row entries, and
    // each column's rows strictly ascending and below m.
    if (!o.sparsity_start.empty()) {
        bool ok = o.sparsity_start.size() == n + 1 && o.sparsity_start[0] == 0 &&
                  o.sparsity_start[n] == o.sparsity_rows.size();
        for (std::size_t j = 0; ok && j < n; ++j) {
            ok = o.sparsity_start[j] <= o.sparsity_start[j + 1];
            for (std::size_t k = o.sparsity_start[j]; ok && k < o.sparsity_start[j + 1]; ++k)
                ok = o.sparsity_rows[k] < m && (k == o.sparsity_start[j] || o.sparsity_rows[k - 1] < o.sparsity_rows[k]);
        }
        if (!ok) throw std::invalid_argument("the sparsity pattern must list each column's rows, ascending, below m");
    }
    const bool has_bounds = !o.lb.empty() || !o.ub.empty();
    if (has_bounds) {
        if (o.lb.size() != n || o.ub.size() != n)
            throw std::invalid_argument("Inconsistent shapes between bounds and `x0`.");
        for (std::size_t i = 0; i < n; ++i) {
            // Bounds here must be strictly ordered; lo == hi is rejected, and x0 must lie within
            // its bounds.
            if (!(o.lb[i] < o.ub[i]))
                throw std::invalid_argument(
                    "Each lower bound must be strictly less than each upper bound.");
            if (!(o.lb[i] <= x0[i] && x0[i] <= o.ub[i]))
                throw std::invalid_argument("`x0` is infeasible.");
        }
    }
    for (double v : x0)
        if (!std::isfinite(v)) throw std::invalid_argument("`x0` must be finite");
    Runner r(problem, o);
    // bounded() ignores all-infinite bounds, so they are accepted with 'lm'.
    if (o.method == LsqMethod::lm) {
        if (r.bounded()) throw std::invalid_argument("Method 'lm' doesn't support bounds.");
        if (m < n)
            throw std::invalid_argument(
                "Method 'lm' doesn't work when the number of residuals is less than the number "
                "of variables.");
        if (o.loss != Loss::linear)
            throw std::invalid_argument("method='lm' supports only 'linear' loss function.");
        return run_lm(r, m, n, std::move(x0), o);
    }
    return run_trf(r, m, n, std::move(x0), o);
}

}  // namespace Tavilon::optim
