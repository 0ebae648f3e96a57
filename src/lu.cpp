#include "tavilon/lu.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "shared/kernels.hpp"

namespace Tavilon::linalg {

namespace {

using Fill = std::function<void(std::size_t, std::size_t)>;

// Panel width of the blocked factorisation; smaller matrices are factored as one panel.
constexpr std::size_t kPanel = 96;
constexpr std::size_t kBlockedFrom = 192;
// Inside a panel, columns are eliminated one by one in leaves of at most this many.
constexpr std::size_t kLeaf = 8;
// The threads' tiles of the update are whole multiples of this many columns: every path's
// register tile width (16, 12, 8 or 4) divides it, so only the last tile of a step ends in a
// padded edge sliver.
constexpr std::size_t kTile = 48;

// The packed panel of an LU step: rows j0 .. n - 1 of columns j0 .. j0 + w - 1, w values to
// a row, and the matrix it came from (its other columns exchange rows with the panel's).
struct Panel {
    std::size_t n, j0, w;
    double* a;
    double* P;
    std::size_t* piv;
    double throw_below;
    std::size_t first_zero;
    // Whether the exchanges of rows reach the matrix's other columns at once, or are left to
    // the caller (exchange_rows), while other threads still use those columns.
    bool defer;
    std::vector<double> unit;
};

// Columns c0 .. c1 - 1 of the panel (panel-relative), whose rows have received every update
// from the columns left of c0. Recursively by halves: the left half, then its updates to the
// right half (a unit-lower substitution for the left half's own rows, a product for the rows
// below), then the right half. Each element still receives its updates in ascending column,
// one rounded product at a time, so the bits are those of eliminating column by column.
void factor_columns(Panel& p, std::size_t c0, std::size_t c1) {
    const std::size_t rows = p.n - p.j0, w = p.w;
    double* P = p.P;
    if (c1 - c0 <= kLeaf) {
        for (std::size_t c = c0; c < c1; ++c) {
            const std::size_t j = p.j0 + c;
            double best = std::fabs(P[c * w + c]);
            std::size_t m = c;
            for (std::size_t k = c + 1; k < rows; ++k) {
                const double v = std::fabs(P[k * w + c]);
                // Strictly greater: the uppermost of equal rows wins and NaN never does.
                if (v > best) {
                    best = v;
                    m = k;
                }
            }
            if (best < p.throw_below) throw std::runtime_error("matrix is singular (pivot ~ 0)");
            p.piv[j] = p.j0 + m;
            if (m != c) {
                const std::size_t jm = p.j0 + m, j1 = p.j0 + w, n = p.n;
                std::swap_ranges(P + c * w, P + (c + 1) * w, P + m * w);
                if (!p.defer) {
                    std::swap_ranges(p.a + j * n, p.a + j * n + p.j0, p.a + jm * n);
                    std::swap_ranges(p.a + j * n + j1, p.a + j * n + n, p.a + jm * n + j1);
                }
            }
            if (best == 0.0) {
                // Nothing to eliminate: the multipliers stay exact zeros.
                if (p.first_zero == p.n) p.first_zero = j;
                continue;
            }
            kernels::eliminate_column(rows, w, c, c1, P);
        }
        return;
    }
    const std::size_t h = c0 + (c1 - c0) / 2, lw = h - c0, rw = c1 - h;
    factor_columns(p, c0, h);
    // The left half's rows, right half's columns: forward substitution with the unit diagonal
    // (dividing by 1.0 changes no bit).
    p.unit.assign(lw * lw, 0.0);
    for (std::size_t i = 0; i < lw; ++i) {
        std::copy_n(P + (c0 + i) * w + c0, i, p.unit.data() + i * lw);
        p.unit[i * lw + i] = 1.0;
    }
    kernels::forward_rows(lw, rw, p.unit.data(), lw, P + c0 * w + h, w);
    // Every row below, by the left half's pivots in ascending order.
    kernels::gemm_sub(rows - h, lw, rw, P + h * w + c0, w, P + c0 * w + h, w, P + h * w + h, w);
    factor_columns(p, h, c1);
}

// Columns j0 .. j0 + w - 1 factored as one panel, in a packed copy (rows of w contiguous
// values, so walking down its rows does not change page at every row).
void factor_panel(Panel& p, std::vector<double>& panel, std::size_t j0, std::size_t w) {
    const std::size_t n = p.n;
    panel.resize((n - j0) * w);
    for (std::size_t k = j0; k < n; ++k)
        std::copy_n(p.a + k * n + j0, w, panel.data() + (k - j0) * w);
    p.j0 = j0;
    p.w = w;
    p.P = panel.data();
    factor_columns(p, 0, w);
    for (std::size_t k = j0; k < n; ++k)
        std::copy_n(panel.data() + (k - j0) * w, w, p.a + k * n + j0);
}

// The unit lower triangle of the factored panel at j0 (w columns), with ones on its diagonal.
void unit_lower(std::size_t n, const double* a, std::size_t j0, std::size_t w,
                std::vector<double>& unit) {
    unit.assign(w * w, 0.0);
    for (std::size_t i = 0; i < w; ++i) {
        std::copy_n(a + (j0 + i) * n + j0, i, unit.data() + i * w);
        unit[i * w + i] = 1.0;
    }
}

// Columns c0 .. c1 - 1 right of the factored panel at j0 (w columns, unit lower triangle
// `unit`): the panel's own rows, each updated by the panel rows above it (a forward
// substitution with the unit diagonal: dividing by 1.0 changes no bit), then every row below,
// by the panel's pivots in ascending order. A column needs no other column, so any split of
// the columns gives the same bits.
void update_columns(std::size_t n, double* a, const double* unit, std::size_t j0, std::size_t w,
                    std::size_t c0, std::size_t c1) {
    const std::size_t j1 = j0 + w;
    kernels::forward_rows(w, c1 - c0, unit, w, a + j0 * n + c0, n);
    kernels::gemm_sub(n - j1, w, c1 - c0, a + j1 * n + j0, n, a + j0 * n + c0, n, a + j1 * n + c0,
                      n);
}

// The row exchanges of columns j0 .. j1 - 1, in ascending order, on columns c0 .. c1 - 1.
void exchange_rows(std::size_t n, double* a, const std::size_t* piv, std::size_t j0,
                   std::size_t j1, std::size_t c0, std::size_t c1) {
    for (std::size_t j = j0; j < j1; ++j)
        if (piv[j] != j) std::swap_ranges(a + j * n + c0, a + j * n + c1, a + piv[j] * n + c0);
}

// The blocked factorisation on several threads, with look-ahead. Step k is one job: one
// thread brings panel k + 1's columns up to date (panel k's row exchanges, then its update)
// and factors them, while the others do the same to the columns right of it, in tiles of
// whole columns. Every element receives the same operations in the same order as on one
// thread; only when they happen changes. A panel's row exchanges reach a column just before
// that column's update by the panel (rows are exchanged whole in the serial order, so the
// element that moves has received the same updates either way); the columns left of a panel
// are never read again, so they take its exchanges at the end, every later panel's in
// ascending order.
// With fill, one thread fills the first panel's columns and factors them while the others
// fill the rest.
std::size_t factor_ahead(std::size_t n, double* a, std::size_t* piv, double throw_below,
                         const Fill& fill) {
    const std::size_t threads = kernels::workers();
    std::vector<double> panel, unit;
    std::vector<std::size_t> edges;
    Panel p{n, 0, 0, a, nullptr, piv, throw_below, n, true, {}};
    if (fill) {
        const std::size_t tiles = 4 * threads;
        kernels::run_parts(1 + tiles, [&](std::size_t part) {
            if (part == 0) {
                fill(0, kPanel);
                factor_panel(p, panel, 0, kPanel);
            } else {
                const std::size_t rest = n - kPanel;
                const std::size_t c0 = kPanel + rest * (part - 1) / tiles;
                const std::size_t c1 = kPanel + rest * part / tiles;
                if (c0 < c1) fill(c0, c1);
            }
        });
    } else {
        factor_panel(p, panel, 0, kPanel);
    }
    for (std::size_t j0 = 0;; j0 += kPanel) {
        const std::size_t j1 = j0 + kPanel, j2 = std::min(n, j1 + kPanel);
        unit_lower(n, a, j0, kPanel, unit);
        // Tiles of whole multiples of kTile columns, largest first: the threads take them as
        // they come free, the small last ones evening out the step around the panel's thread.
        const std::size_t rest = n - j2;
        edges.assign(1, j2);
        for (std::size_t left = (rest + kTile - 1) / kTile; left > 0;) {
            const std::size_t take = (left + 2 * threads - 1) / (2 * threads);
            edges.push_back(std::min(n, edges.back() + take * kTile));
            left -= take;
        }
        kernels::run_parts(edges.size(), [&](std::size_t part) {
            const std::size_t c0 = part == 0 ? j1 : edges[part - 1];
            const std::size_t c1 = part == 0 ? j2 : edges[part];
            if (c0 == c1) return;
            exchange_rows(n, a, piv, j0, j1, c0, c1);
            update_columns(n, a, unit.data(), j0, kPanel, c0, c1);
            if (part == 0) factor_panel(p, panel, j1, j2 - j1);
        });
        if (j2 == n) break;
    }
    // Each panel's columns take the exchanges of every panel after it.
    const std::size_t panels = (n + kPanel - 1) / kPanel;
    kernels::run_parts(panels - 1, [&](std::size_t q) {
        const std::size_t c0 = q * kPanel, c1 = c0 + kPanel;
        exchange_rows(n, a, piv, c1, n, c0, c1);
    });
    return p.first_zero;
}

// Right-looking and blocked by panels of columns, but every element of U receives the
// updates U(k, l) - f(k, j) * U(j, l) in ascending j, one rounded product at a time, and
// every multiplier is formed from the same values, so the bits are those of the plain
// column-by-column elimination. Rows are exchanged whole, so the deferred updates of the
// columns right of the panel and the multipliers left of it travel with their rows.
// A best pivot below throw_below throws; an exactly zero one (reachable only with
// throw_below = 0) leaves its column uneliminated. Returns the first such column, or n.
std::size_t factor(std::size_t n, double* a, std::size_t* piv, double throw_below,
                   const Fill& fill = {}) {
    const std::size_t nb = n >= kBlockedFrom ? kPanel : n;
    if (nb < n && kernels::workers() > 1) return factor_ahead(n, a, piv, throw_below, fill);
    if (fill) fill(0, n);
    std::vector<double> panel, unit;
    Panel p{n, 0, 0, a, nullptr, piv, throw_below, n, false, {}};
    for (std::size_t j0 = 0; j0 < n; j0 += nb) {
        const std::size_t j1 = std::min(n, j0 + nb);
        const std::size_t w = j1 - j0;
        factor_panel(p, panel, j0, w);
        if (j1 == n) break;
        unit_lower(n, a, j0, w, unit);
        update_columns(n, a, unit.data(), j0, w, j1, n);
    }
    return p.first_zero;
}

}  // namespace

LUResult lu(const Matrix& A) {
    if (A.rows() != A.cols())
        throw std::invalid_argument("LU decomposition requires square matrices");
    const std::size_t n = A.rows();
    LUResult r{Matrix::eye(n), A, std::vector<std::size_t>(n), 1};
    std::vector<std::size_t> piv(n);
    double* L = r.L.data().data();
    double* U = r.U.data().data();
    // Absolute threshold on purpose: it does not scale with the entries of A.
    factor(n, U, piv.data(), 1e-15);
    std::iota(r.perm.begin(), r.perm.end(), std::size_t{0});
    for (std::size_t j = 0; j < n; ++j) {
        if (piv[j] != j) {
            std::swap(r.perm[j], r.perm[piv[j]]);
            r.sign = -r.sign;
        }
        std::copy_n(U + j * n, j, L + j * n);
        std::fill_n(U + j * n, j, 0.0);
    }
    return r;
}

std::size_t lu_in_place(std::size_t n, double* a, std::size_t* piv) {
    return factor(n, a, piv, 0.0);
}

std::size_t lu_in_place(std::size_t n, double* a, std::size_t* piv, const Fill& fill) {
    return factor(n, a, piv, 0.0, fill);
}

void lu_solve_in_place(std::size_t n, const double* lu, const std::size_t* piv, std::size_t m,
                       double* X, std::size_t ldx) {
    for (std::size_t i = 0; i < n; ++i)
        if (piv[i] != i) std::swap_ranges(X + i * ldx, X + i * ldx + m, X + piv[i] * ldx);
    if (m == 1) {
        // One column: plain row-by-row substitutions, the same operations without the
        // padding the multi-column kernels use. Going forward, four rows' sums advance side by
        // side (each needs only the values above their block until its last few terms), so
        // the subtractions of one row do not wait for each other's latency.
        std::size_t i0 = 0;
        for (; i0 + 4 <= n; i0 += 4) {
            const double* l0 = lu + i0 * n;
            const double *l1 = l0 + n, *l2 = l1 + n, *l3 = l2 + n;
            double s0 = X[i0 * ldx], s1 = X[(i0 + 1) * ldx], s2 = X[(i0 + 2) * ldx],
                   s3 = X[(i0 + 3) * ldx];
            for (std::size_t j = 0; j < i0; ++j) {
                const double x = X[j * ldx];
                s0 = s0 - l0[j] * x;
                s1 = s1 - l1[j] * x;
                s2 = s2 - l2[j] * x;
                s3 = s3 - l3[j] * x;
            }
            const double x0 = s0 / 1.0;
            s1 = s1 - l1[i0] * x0;
            s2 = s2 - l2[i0] * x0;
            s3 = s3 - l3[i0] * x0;
            const double x1 = s1 / 1.0;
            s2 = s2 - l2[i0 + 1] * x1;
            s3 = s3 - l3[i0 + 1] * x1;
            const double x2 = s2 / 1.0;
            s3 = s3 - l3[i0 + 2] * x2;
            X[i0 * ldx] = x0;
            X[(i0 + 1) * ldx] = x1;
            X[(i0 + 2) * ldx] = x2;
            X[(i0 + 3) * ldx] = s3 / 1.0;
        }
        for (std::size_t i = i0; i < n; ++i) {
            double s = X[i * ldx];
            for (std::size_t j = 0; j < i; ++j) s = s - lu[i * n + j] * X[j * ldx];
            X[i * ldx] = s / 1.0;
        }
        for (std::size_t i = n; i-- > 0;) {
            double s = X[i * ldx];
            for (std::size_t j = i + 1; j < n; ++j) s = s - lu[i * n + j] * X[j * ldx];
            X[i * ldx] = s / lu[i * n + i];
        }
        return;
    }
    // Unit-lower forward substitution by blocks of rows: each block's rows are first reduced
    // by all earlier blocks (in ascending block order, ascending index inside each product),
    // then solved against a unit-diagonal copy of the block, so every element sees its
    // subtractions in ascending index, as in a single right-hand side.
    std::vector<double> unit;
    for (std::size_t b0 = 0; b0 < n; b0 += kPanel) {
        const std::size_t b1 = std::min(n, b0 + kPanel);
        const std::size_t w = b1 - b0;
        if (b0 > 0) kernels::gemm_sub(w, b0, m, lu + b0 * n, n, X, ldx, X + b0 * ldx, ldx);
        unit.assign(w * w, 0.0);
        for (std::size_t i = 0; i < w; ++i) {
            std::copy_n(lu + (b0 + i) * n + b0, i, unit.data() + i * w);
            unit[i * w + i] = 1.0;
        }
        kernels::forward_rows(w, m, unit.data(), w, X + b0 * ldx, ldx);
    }
    kernels::backward_rows(n, m, lu, n, X, ldx);
}

double norm1(std::size_t m, std::size_t n, const double* a) {
    std::vector<double> s(n, 0.0);
    // Whole columns to each part, so every column still sums in ascending row.
    const std::size_t threads = kernels::workers();
    const std::size_t parts = threads > 1 && m * n >= (std::size_t{1} << 18) ? 2 * threads : 1;
    kernels::run_parts(parts, [&](std::size_t part) {
        const std::size_t c0 = n * part / parts, c1 = n * (part + 1) / parts;
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = c0; j < c1; ++j) s[j] = s[j] + std::fabs(a[i * n + j]);
    });
    double best = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        if (!(s[j] <= best)) best = s[j];  // a NaN column wins, so it is not hidden
    return best;
}

namespace {

// x overwritten by A^-1 x (transpose = false) or A^-T x, from lu_in_place's factors.
void solve_one(std::size_t n, const double* lu, const std::size_t* piv, bool transpose,
               std::vector<double>& x) {
    if (!transpose) {
        lu_solve_in_place(n, lu, piv, 1, x.data(), 1);
        return;
    }
    // A^T = U^T L^T P: U^T then the unit L^T, row-oriented, then the swaps in reverse.
    for (std::size_t j = 0; j < n; ++j) {
        x[j] = x[j] / lu[j * n + j];
        for (std::size_t i = j + 1; i < n; ++i) x[i] = x[i] - lu[j * n + i] * x[j];
    }
    for (std::size_t j = n; j-- > 0;)
        for (std::size_t i = 0; i < j; ++i) x[i] = x[i] - lu[j * n + i] * x[j];
    for (std::size_t i = n; i-- > 0;)
        if (piv[i] != i) std::swap(x[i], x[piv[i]]);
}

double sum_abs(const std::vector<double>& x) {
    double s = 0.0;
    for (double v : x) s = s + std::fabs(v);
    return s;
}

}  // namespace

// Hager's estimate of ||A^-1||_1 with Higham's refinements: at most five steps of the power
// method on the dual norm, then the alternating test vector, which catches the matrices
// where the power steps stall. The alternating vector needs nothing from the power steps, so
// with more than one worker its solve (and `beside`) runs on another thread meanwhile; each
// solve is the same either way.
double lu_rcond(std::size_t n, const double* lu, const std::size_t* piv, double anorm,
                const std::function<void()>& beside) {
    const bool estimate = n > 0 && anorm > 0.0;
    double est = 0.0, alt = 0.0;
    auto power = [&] {
        std::vector<double> x(n, 1.0 / static_cast<double>(n)), xi(n);
        solve_one(n, lu, piv, false, x);
        est = sum_abs(x);
        if (n == 1) return;
        for (std::size_t i = 0; i < n; ++i) xi[i] = x[i] >= 0.0 ? 1.0 : -1.0;
        x = xi;
        solve_one(n, lu, piv, true, x);
        auto argmax = [&] {
            std::size_t j = 0;
            for (std::size_t i = 1; i < n; ++i)
                if (std::fabs(x[i]) > std::fabs(x[j])) j = i;
            return j;
        };
        std::size_t j = argmax();
        for (int iter = 2; iter <= 5; ++iter) {
            std::fill(x.begin(), x.end(), 0.0);
            x[j] = 1.0;
            solve_one(n, lu, piv, false, x);
            const double old = est;
            est = sum_abs(x);
            bool same = true;
            for (std::size_t i = 0; i < n; ++i)
                same = same && ((x[i] >= 0.0 ? 1.0 : -1.0) == xi[i]);
            if (same || !(est > old)) break;
            for (std::size_t i = 0; i < n; ++i) xi[i] = x[i] >= 0.0 ? 1.0 : -1.0;
            x = xi;
            solve_one(n, lu, piv, true, x);
            const std::size_t last = j;
            j = argmax();
            if (!(std::fabs(x[last]) < std::fabs(x[j]))) break;
        }
    };
    auto alternating = [&] {
        if (n <= 1) return;
        std::vector<double> x(n);
        const double scale = 1.0 / static_cast<double>(n - 1);
        for (std::size_t i = 0; i < n; ++i)
            x[i] = (i % 2 == 0 ? 1.0 : -1.0) * (1.0 + static_cast<double>(i) * scale);
        solve_one(n, lu, piv, false, x);
        alt = 2.0 * sum_abs(x) / (3.0 * static_cast<double>(n));
    };
    if (estimate && n > 1 && kernels::workers() > 1) {
        kernels::run_parts(2, [&](std::size_t part) {
            if (part == 0) {
                power();
            } else {
                alternating();
                if (beside) beside();
            }
        });
    } else {
        if (estimate) {
            power();
            alternating();
        }
        if (beside) beside();
    }
    if (n == 0) return std::numeric_limits<double>::infinity();
    if (!(anorm > 0.0)) return anorm == 0.0 ? 0.0 : anorm;
    if (n > 1 && !(alt <= est)) est = alt;
    if (!(est == est)) return est;  // NaN: let the caller's comparison fail
    return (1.0 / est) / anorm;
}

}  // namespace Tavilon::linalg
