#pragma once

// What the implicit methods share: their settings and counts, the outcome of a run, the
// linear algebra of their Newton iterations (a real and a complex LU in buffers allocated
// once) and the finite-difference Jacobian.
//
// A right-hand side F is called as f(t, y, dydt) (see stepper.hpp). A Jacobian J is called
// as jac(t, y, f0, out): it writes df/dy at (t, y) row-major to out (n x n, out[i*n + j] =
// dfi/dyj); f0 = f(t, y) is handed in for difference quotients. Whatever either throws
// passes through unchanged. f0 may be null: a difference Jacobian then calls f(t, y) first.
//
// Every sum here is accumulated from its first term in ascending index, with no fused
// multiply-add: the bits are the same on every machine.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace Tavilon::ode {

// Settings of an implicit run, the tolerances n values each.
struct StiffSettings {
    double t0 = 0.0, t_end = 1.0;
    int dir = 1;
    const double* rtol = nullptr;
    const double* atol = nullptr;
    double first_step = 0.0;  // 0: chosen from f(t0, y0) and one more call
    double min_step = 0.0;    // a step shorter than this is never attempted: the run fails
    double max_step = std::numeric_limits<double>::infinity();
    std::size_t max_steps = 1000000;  // attempted steps, accepted and rejected
    double end_tol = 0.0;             // the run ends once t is this close to t_end
    bool constant_jac = false;        // the Jacobian is evaluated once, at t0
    const double* mass = nullptr;     // Radau only: M (n x n row-major), null for the identity
    // The Jacobian's band (subdiagonals, superdiagonals) when it has one, else -1: BDF then
    // factors its matrix by the banded elimination.
    long lband = -1, uband = -1;
};

enum class StiffOutcome {
    reached_end,
    stopped,         // the observer asked to stop
    max_steps,       // max_steps attempts made first
    step_too_small,  // the step fell below min_step or no longer changes t
    singular,        // the iteration matrix stayed singular however the step was cut
    jac_not_finite,  // the Jacobian holds inf or nan
    f_not_finite     // f at an accepted point (or at t0) holds inf or nan
};

// Why the last attempts failed, for the message of a run that stops.
enum class StiffTrouble { none, error_test, newton, not_finite, singular };

struct StiffCounts {
    std::size_t njev = 0, nlu = 0, steps = 0, accepted = 0, rejected = 0;
};

struct StiffResult {
    StiffOutcome outcome = StiffOutcome::reached_end;
    StiffTrouble trouble = StiffTrouble::none;
    double t = 0.0;  // where the run stopped
    double h = 0.0;  // the step length last tried
};

// Dense real LU with partial pivoting in a buffer of n*n values, factored in place.
class RealLu {
  public:
    explicit RealLu(std::size_t n) : n_(n), a_(n * n), piv_(n) {}
    double* matrix() { return a_.data(); }
    // From now on the matrix has kl subdiagonals and ku superdiagonals: factor() and solve()
    // visit only the band and its fill-in (ku + kl superdiagonals), in the order of the dense
    // elimination, with partial pivoting among the kl + 1 candidates of each column.
    void set_band(std::size_t kl, std::size_t ku) {
        banded_ = true;
        kl_ = kl;
        ku_ = ku;
    }
    // Factors the matrix written to matrix(); false when a pivot is exactly zero or not finite.
    bool factor();
    // b := A^-1 b.
    void solve(double* b) const;

  private:
    bool factor_band();
    void solve_band(double* b) const;

    std::size_t n_;
    std::vector<double> a_;
    std::vector<std::size_t> piv_;
    bool banded_ = false;
    std::size_t kl_ = 0, ku_ = 0;
};

// Dense complex LU, real and imaginary parts in separate n*n buffers. The pivot of a
// column is the first of the largest |re| + |im|; a complex product (a + ib)(c + id) is
// (ac - bd) + i(ad + bc), a quotient a product with the reciprocal (c - id) / (c^2 + d^2).
class ComplexLu {
  public:
    explicit ComplexLu(std::size_t n) : n_(n), re_(n * n), im_(n * n), piv_(n) {}
    double* re() { return re_.data(); }
    double* im() { return im_.data(); }
    bool factor();
    void solve(double* br, double* bi) const;

  private:
    std::size_t n_;
    std::vector<double> re_, im_;
    std::vector<std::size_t> piv_;
};

// Column groups for difference Jacobians of a sparse pattern (row-major n x n, nonzero =
// may be nonzero): columns are taken in ascending order, each into the first group with
// no row in common with it (greedy colouring). Returns the group of every column.
std::vector<std::size_t> column_groups(std::size_t n, const std::uint8_t* pattern,
                                       std::size_t& count);

// Forward-difference Jacobian: column j perturbed by d_j = (y_j + s_j) - y_j with
// s_j = sqrt(eps * max(1e-5, |y_j|)) (signed as y_j, so the step grows |y_j|), one call of f
// per group of columns: the columns of a group, perturbed together, share rows with no
// other, so row i of f's change is column j's (i, j) entry. Without groups every column is
// its own group. Entries outside the pattern are exactly 0.
template <class F>
class FdJacobian {
  public:
    FdJacobian(F& f, std::size_t n) : f_(f), n_(n), yp_(n), fp_(n), d_(n) {}

    void set_pattern(const std::uint8_t* pattern) {
        pattern_.assign(pattern, pattern + n_ * n_);
        group_ = column_groups(n_, pattern, groups_);
        // The rows of each column's pattern, in ascending order.
        col_start_.assign(n_ + 1, 0);
        col_rows_.clear();
        for (std::size_t j = 0; j < n_; ++j) {
            for (std::size_t i = 0; i < n_; ++i)
                if (pattern[i * n_ + j]) col_rows_.push_back(i);
            col_start_[j + 1] = col_rows_.size();
        }
    }

    void operator()(double t, const double* y, const double* f0, double* J) {
        const std::size_t n = n_;
        if (f0 == nullptr) {
            // No f(t, y) at hand: one more call.
            base_.resize(n);
            f_(t, y, base_.data());
            f0 = base_.data();
        }
        for (std::size_t j = 0; j < n; ++j) {
            const double a = std::fabs(y[j]);
            double s = std::sqrt(std::numeric_limits<double>::epsilon() * (a > 1e-5 ? a : 1e-5));
            if (y[j] < 0.0) s = -s;
            d_[j] = (y[j] + s) - y[j];
        }
        if (pattern_.empty()) {
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t i = 0; i < n; ++i) yp_[i] = y[i];
                yp_[j] = y[j] + d_[j];
                f_(t, yp_.data(), fp_.data());
                for (std::size_t i = 0; i < n; ++i) J[i * n + j] = (fp_[i] - f0[i]) / d_[j];
            }
            return;
        }
        for (std::size_t k = 0; k < n * n; ++k) J[k] = 0.0;
        for (std::size_t g = 0; g < groups_; ++g) {
            for (std::size_t i = 0; i < n; ++i) yp_[i] = group_[i] == g ? y[i] + d_[i] : y[i];
            f_(t, yp_.data(), fp_.data());
            for (std::size_t j = 0; j < n; ++j) {
                if (group_[j] != g) continue;
                for (std::size_t k = col_start_[j]; k < col_start_[j + 1]; ++k) {
                    const std::size_t i = col_rows_[k];
                    J[i * n + j] = (fp_[i] - f0[i]) / d_[j];
                }
            }
        }
    }

    std::size_t groups() const { return pattern_.empty() ? n_ : groups_; }

  private:
    F& f_;
    std::size_t n_;
    std::vector<double> yp_, fp_, d_, base_;
    std::vector<std::uint8_t> pattern_;
    std::vector<std::size_t> group_, col_start_, col_rows_;
    std::size_t groups_ = 0;
};

inline bool all_finite(std::size_t n, const double* v) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Root mean square of v_i / scale_i, summed from 0.0 in ascending i (0 for n = 0).
inline double rms_scaled(std::size_t n, const double* v, const double* scale) {
    if (n == 0) return 0.0;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double q = v[i] / scale[i];
        s += q * q;
    }
    return std::sqrt(s / static_cast<double>(n));
}

}  // namespace Tavilon::ode
