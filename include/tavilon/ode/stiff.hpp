#pragma once

// What the implicit methods share: their settings and counts, the outcome of a run, the
// linear algebra of their Newton iterations (a real and a complex LU in buffers allocated
// once) and the finite-difference Jacobian.
//
// A right-hand side F is called as f(t, y, dydt) (see stepper.hpp). A Jacobian J is called
// as jac(t, y, f0, out): it writes df/dy at (t, y) to out in the run's JacLayout (dense:
// n x n row-major, out[i*n + j] = dfi/dyj; banded: the band only, see JacLayout); f0 =
// f(t, y) is handed in for difference quotients. Whatever either throws
// passes through unchanged. f0 may be null: a difference Jacobian then calls f(t, y) first.
//
// Every sum here is accumulated from its first term in ascending index, with no fused
// multiply-add: the bits are the same on every machine.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tavilon/shared/column_groups.hpp"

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
    // The Jacobian's band (subdiagonals, superdiagonals) when it has one, else -1: the
    // Jacobian and the iteration matrices are then held and factored in band storage (see
    // JacLayout), and a Jacobian is written in that layout. Radau takes a band only
    // without a mass matrix.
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

// Where a Jacobian (or an iteration matrix built from it) lives: dense n x n row-major, or
// only its band of kl subdiagonals and ku superdiagonals, row by row, entry (i, j) at
// i * (kl + ku + 1) + (j + kl - i), so that a banded problem never holds n x n values.
struct JacLayout {
    std::size_t n = 0;
    bool banded = false;
    std::size_t kl = 0, ku = 0;
    std::size_t width() const { return banded ? kl + ku + 1 : n; }
    std::size_t size() const { return n * width(); }
    std::size_t index(std::size_t i, std::size_t j) const {
        return banded ? i * (kl + ku + 1) + (j + kl - i) : i * n + j;
    }
    // The columns row i has: [first(i), last(i)].
    std::size_t first(std::size_t i) const { return banded && i > kl ? i - kl : 0; }
    std::size_t last(std::size_t i) const {
        return banded ? std::min(n - 1, i + ku) : n - 1;
    }
};

inline JacLayout jac_layout(std::size_t n, long lband, long uband) {
    JacLayout l;
    l.n = n;
    if (lband >= 0 && uband >= 0) {
        l.banded = true;
        l.kl = static_cast<std::size_t>(lband);
        l.ku = static_cast<std::size_t>(uband);
    }
    return l;
}

// The band of a dense n x n row-major matrix, in the layout's order.
inline void pack_band(const JacLayout& l, const double* dense, double* band) {
    for (std::size_t i = 0; i < l.n; ++i)
        for (std::size_t j = l.first(i); j <= l.last(i); ++j)
            band[l.index(i, j)] = dense[i * l.n + j];
}

// A band in packed form, as SciPy's LSODA takes a banded Jacobian: the kl subdiagonals and ku
// superdiagonals of an n x n matrix as kl + ku + 1 rows of n values, row-major, entry (i, j)
// at (ku + i - j) * n + j (one diagonal per row; the places beyond the matrix are unused).
struct PackedBand {
    std::size_t n = 0, kl = 0, ku = 0;
    std::size_t size() const { return (kl + ku + 1) * n; }
    std::size_t index(std::size_t i, std::size_t j) const { return (ku + i - j) * n + j; }
};

// A packed band into a matrix in layout l, which may be dense or hold another band: each
// entry of l's band takes its packed value when the packed band holds it, else 0.
inline void unpack_band(const PackedBand& b, const double* packed, const JacLayout& l,
                        double* J) {
    for (std::size_t i = 0; i < l.n; ++i)
        for (std::size_t j = l.first(i); j <= l.last(i); ++j)
            J[l.index(i, j)] = (j + b.kl >= i && i + b.ku >= j) ? packed[b.index(i, j)] : 0.0;
}

// Real LU with partial pivoting, factored in place. Dense: n*n values, row-major. Banded
// (kl subdiagonals, ku superdiagonals): row i holds its columns i - kl .. i + kl + ku (the
// band and the fill-in of row exchanges, zero beyond the matrix), entry (i, j) at
// i * (2 kl + ku + 1) + (j + kl - i); factor() and solve() visit only those, in the order of
// the dense elimination, with partial pivoting among the kl + 1 candidates of each column.
// Write the matrix through at(i, j) for the columns of the layout's band of row i; the
// fill-in is cleared by factor().
class RealLu {
  public:
    explicit RealLu(const JacLayout& l)
        : n_(l.n), banded_(l.banded), kl_(l.kl), ku_(l.ku),
          w_(l.banded ? 2 * l.kl + l.ku + 1 : l.n), a_(n_ * w_), piv_(n_) {}
    double* matrix() { return a_.data(); }
    double& at(std::size_t i, std::size_t j) { return a_[i * w_ + (banded_ ? j + kl_ - i : j)]; }
    // Factors the matrix written; false when a pivot is exactly zero or not finite.
    bool factor();
    // b := A^-1 b.
    void solve(double* b) const;

  private:
    bool factor_band();
    void solve_band(double* b) const;

    std::size_t n_;
    bool banded_;
    std::size_t kl_, ku_, w_;
    std::vector<double> a_;
    std::vector<std::size_t> piv_;
};

// Complex LU, real and imaginary parts in separate buffers laid out as RealLu's. The pivot
// of a column is the first of the largest |re| + |im|; a complex product (a + ib)(c + id) is
// (ac - bd) + i(ad + bc), a quotient a product with the reciprocal (c - id) / (c^2 + d^2).
// Dense: rows are exchanged whole and solve() permutes b before the substitutions; banded:
// as RealLu's banded elimination, b permuted step by step.
class ComplexLu {
  public:
    explicit ComplexLu(const JacLayout& l)
        : n_(l.n), banded_(l.banded), kl_(l.kl), ku_(l.ku),
          w_(l.banded ? 2 * l.kl + l.ku + 1 : l.n), re_(n_ * w_), im_(n_ * w_), piv_(n_) {}
    double* re() { return re_.data(); }
    double* im() { return im_.data(); }
    std::size_t at(std::size_t i, std::size_t j) const {
        return i * w_ + (banded_ ? j + kl_ - i : j);
    }
    bool factor();
    void solve(double* br, double* bi) const;

  private:
    bool factor_band();
    void solve_band(double* br, double* bi) const;

    std::size_t n_;
    bool banded_;
    std::size_t kl_, ku_, w_;
    std::vector<double> re_, im_;
    std::vector<std::size_t> piv_;
};

// Forward-difference Jacobian: column j perturbed by d_j = (y_j + s_j) - y_j with
// s_j = sqrt(eps * max(floor_j, |y_j|)) (signed as y_j, so the step grows |y_j|), floor_j =
// min(1e-5, atol_j), or 1e-5 where atol_j is 0. The floor follows atol because a component
// the caller measures on a scale below 1e-5 (a trace species, say) would otherwise be moved
// far beyond its own size, and a quadratic term in it would come out many times too steep.
// One call of f per group of columns: the columns of a group, perturbed together, share rows with no
// other, so row i of f's change is column j's (i, j) entry. Without groups every column is
// its own group. Entries outside the pattern are exactly 0. J is written in the layout given
// by set_layout (dense by default).
template <class F>
class FdJacobian {
  public:
    // atol: n values, or null for the floor 1e-5 throughout.
    FdJacobian(F& f, std::size_t n, const double* atol = nullptr)
        : f_(f), n_(n), yp_(n), fp_(n), d_(n), floor_(n, 1e-5) {
        layout_.n = n;
        if (atol != nullptr)
            for (std::size_t j = 0; j < n; ++j)
                if (atol[j] > 0.0 && atol[j] < 1e-5) floor_[j] = atol[j];
    }

    // The pattern by columns (see column_groups).
    void set_pattern(const std::size_t* col_start, const std::size_t* rows) {
        col_start_.assign(col_start, col_start + n_ + 1);
        col_rows_.assign(rows, rows + col_start[n_]);
        group_ = column_groups(n_, n_, col_start_.data(), col_rows_.data(), groups_);
        sparse_ = true;
    }

    // The pattern of a band of kl subdiagonals and ku superdiagonals.
    void set_band_pattern(std::size_t kl, std::size_t ku) {
        std::vector<std::size_t> start(n_ + 1, 0), rows;
        for (std::size_t j = 0; j < n_; ++j) {
            const std::size_t lo = j > ku ? j - ku : 0;
            const std::size_t hi = std::min(n_ - 1, j + kl);
            for (std::size_t i = lo; i <= hi; ++i) rows.push_back(i);
            start[j + 1] = rows.size();
        }
        set_pattern(start.data(), rows.data());
    }

    void set_layout(const JacLayout& l) { layout_ = l; }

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
            const double lo = floor_[j];
            double s = std::sqrt(std::numeric_limits<double>::epsilon() * (a > lo ? a : lo));
            if (y[j] < 0.0) s = -s;
            d_[j] = (y[j] + s) - y[j];
        }
        if (!sparse_) {
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t i = 0; i < n; ++i) yp_[i] = y[i];
                yp_[j] = y[j] + d_[j];
                f_(t, yp_.data(), fp_.data());
                for (std::size_t i = 0; i < n; ++i) J[i * n + j] = (fp_[i] - f0[i]) / d_[j];
            }
            return;
        }
        const std::size_t size = layout_.size();
        for (std::size_t k = 0; k < size; ++k) J[k] = 0.0;
        // The columns of each group, ascending.
        members_.resize(n);
        group_start_.assign(groups_ + 1, 0);
        for (std::size_t j = 0; j < n; ++j) ++group_start_[group_[j] + 1];
        for (std::size_t g = 0; g < groups_; ++g) group_start_[g + 1] += group_start_[g];
        fill_ = group_start_;
        for (std::size_t j = 0; j < n; ++j) members_[fill_[group_[j]]++] = j;
        for (std::size_t i = 0; i < n; ++i) yp_[i] = y[i];
        for (std::size_t g = 0; g < groups_; ++g) {
            for (std::size_t k = group_start_[g]; k < group_start_[g + 1]; ++k) {
                const std::size_t j = members_[k];
                yp_[j] = y[j] + d_[j];
            }
            f_(t, yp_.data(), fp_.data());
            for (std::size_t k = group_start_[g]; k < group_start_[g + 1]; ++k) {
                const std::size_t j = members_[k];
                yp_[j] = y[j];
                for (std::size_t r = col_start_[j]; r < col_start_[j + 1]; ++r) {
                    const std::size_t i = col_rows_[r];
                    if (j < layout_.first(i) || j > layout_.last(i)) continue;
                    J[layout_.index(i, j)] = (fp_[i] - f0[i]) / d_[j];
                }
            }
        }
    }

    std::size_t groups() const { return sparse_ ? groups_ : n_; }

  private:
    F& f_;
    std::size_t n_;
    JacLayout layout_;
    std::vector<double> yp_, fp_, d_, floor_, base_;
    bool sparse_ = false;
    std::vector<std::size_t> group_, col_start_, col_rows_, members_, group_start_, fill_;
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
